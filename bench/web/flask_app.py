# The same two routes in Flask, for comparison (run with Debian's python3).
import sys
from flask import Flask, jsonify

app = Flask(__name__)
app.secret_key = "bench-key-0123456789abcdef0123456789"


@app.before_request
def before():
    return None


@app.after_request
def after(response):
    response.headers.setdefault("X-Content-Type-Options", "nosniff")
    return response


@app.route("/api/status")
def api_status():
    return jsonify({"ok": True, "latest": 42, "unread": 3, "version": "1.86.0"})


@app.route("/seite/<int:id>")
def page(id):
    items = "".join(f"<li>Position {i} – Gehäuse</li>" for i in range(20))
    return (f'<!doctype html><html lang="de"><head><meta charset="utf-8"><title>Auftrag {id}</title></head>'
            f"<body><h1>Auftrag {id}</h1><ul>{items}</ul></body></html>")


if __name__ == "__main__":
    from werkzeug.serving import WSGIRequestHandler
    WSGIRequestHandler.protocol_version = "HTTP/1.1"
    app.run(host="127.0.0.1", port=int(sys.argv[1]), threaded=True)
