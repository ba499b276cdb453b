# The same routes in Flask, for comparison (run with Debian's python3):
#   flask_app.py <port> [database file]
# /api/status opens a connection of its own per request, as the shop does.
import sqlite3
import sys
from flask import Flask, g, jsonify

DATABASE = sys.argv[2] if len(sys.argv) > 2 else ":memory:"

app = Flask(__name__)
app.secret_key = "bench-key-0123456789abcdef0123456789"


@app.before_request
def before():
    return None


@app.after_request
def after(response):
    response.headers.setdefault("X-Content-Type-Options", "nosniff")
    return response


def get_db():
    if "db" not in g:
        g.db = sqlite3.connect(DATABASE, timeout=5)
        g.db.execute("PRAGMA foreign_keys = ON")
    return g.db


@app.teardown_appcontext
def close_db(error):
    db = g.pop("db", None)
    if db is not None:
        db.close()


@app.route("/api/status")
def api_status():
    try:
        get_db().execute("SELECT 1")
        connected = True
    except sqlite3.Error:
        connected = False
    return jsonify({"db_connected": connected})


@app.route("/seite/<int:id>")
def page(id):
    items = "".join(f"<li>Position {i} – Gehäuse</li>" for i in range(20))
    return (f'<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Auftrag {id}</title></head>'
            f"<body><h1>Auftrag {id}</h1><ul>{items}</ul></body></html>")


if __name__ == "__main__":
    from werkzeug.serving import WSGIRequestHandler
    WSGIRequestHandler.protocol_version = "HTTP/1.1"
    app.run(host="127.0.0.1", port=int(sys.argv[1]), threaded=True)
