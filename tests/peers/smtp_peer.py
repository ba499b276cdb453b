#!/usr/bin/python3
"""A loopback SMTP server for the mail tests, on Debian's python3-aiosmtpd.

Every listener is "MODE:PORT" on 127.0.0.1:
  starttls  plain greeting, STARTTLS required before anything else, AUTH only after TLS
  ssl       TLS from the first byte (implicit TLS), AUTH offered
  plain     no STARTTLS at all, yet AUTH offered in the clear (a client must not use it)
  refuse    like starttls, but every login is refused
  noauth    TLS from the first byte, no AUTH offered, mail taken without login
  slow      like starttls, but the answer to the message comes only after 2 seconds

Logins are checked against --user/--password. Each event is appended to the
--log file as one JSON line: logins ("auth") with the name and password as
received and whether TLS was on, and mails ("message") with envelope, TLS and
login state, the raw text and the message parsed back with Python's email
package (headers, parts, encodings, decoded contents).
"""
import argparse
import asyncio
import base64
import email
import email.policy
import email.utils
import json
import os
import ssl
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

LOG_LOCK = threading.Lock()


def write_event(path, event):
    with LOG_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


def uses_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


def parse_message(data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "cte": part.get("Content-Transfer-Encoding"),
            "mime_version": part.get("MIME-Version"),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "header_names": list(part.keys()),
        }
        if not part.is_multipart():
            payload = part.get_payload(decode=True) or b""
            entry["bytes_b64"] = base64.b64encode(payload).decode("ascii")
            if part.get_content_maintype() == "text":
                entry["text"] = part.get_content()
        parts.append(entry)
    date_ok = False
    try:
        date_ok = email.utils.parsedate_to_datetime(msg["Date"]).tzinfo is not None
    except Exception:
        pass
    return {
        "headers": [[k, str(v)] for k, v in msg.items()],
        "parts": parts,
        "date_ok": date_ok,
        "defects": [str(d) for p in msg.walk() for d in p.defects],
    }


class Handler:
    def __init__(self, mode, log):
        self.mode = mode
        self.log = log

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        if self.mode == "slow":
            await asyncio.sleep(2)
        write_event(self.log, {
            "event": "message",
            "listener": self.mode,
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "tls": uses_tls(server),
            "authenticated": bool(session.authenticated),
            "raw": data.decode("utf-8", "replace"),
            "parsed": parse_message(data),
        })
        return "250 OK"


class Authenticator:
    def __init__(self, mode, log, user, password):
        self.mode, self.log, self.user, self.password = mode, log, user, password

    def __call__(self, server, session, envelope, mechanism, auth_data):
        login = password = None
        if isinstance(auth_data, LoginPassword):
            login = auth_data.login.decode("utf-8", "replace")
            password = auth_data.password.decode("utf-8", "replace")
        ok = self.mode != "refuse" and login == self.user and password == self.password
        write_event(self.log, {"event": "auth", "listener": self.mode, "mechanism": mechanism,
                               "login": login, "password": password, "tls": uses_tls(server), "ok": ok})
        return AuthResult(success=ok, handled=False)


async def serve(args):
    server_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_tls.load_cert_chain(args.cert, args.key)
    servers = []
    loop = asyncio.get_running_loop()
    for target in args.listen:
        mode, port = target.split(":")
        auth = Authenticator(mode, args.log, args.user, args.password)

        def factory(mode=mode, auth=auth):
            options = dict(hostname="peer.test", authenticator=auth, auth_require_tls=mode != "plain")
            if mode in ("starttls", "refuse", "slow"):
                options.update(tls_context=server_tls, require_starttls=True)
            if mode == "ssl":
                options.update(auth_require_tls=False)
            # aiosmtpd offers AUTH on implicit TLS only when TLS is not required for it.
            return SMTP(Handler(mode, args.log), **options)

        servers.append(await loop.create_server(factory, "127.0.0.1", int(port),
                                                ssl=server_tls if mode in ("ssl", "noauth") else None))
    write_ports(args.ports, [target.split(":")[0] for target in args.listen], servers)
    await asyncio.gather(*(s.serve_forever() for s in servers))


def write_ports(path, modes, servers):
    """Names the port each listener got ("mode port" per line), written whole
    at once: with port 0 the system picks a free one, which no other program
    can take between choosing and listening."""
    with open(path + ".tmp", "w") as out:
        for mode, server in zip(modes, servers):
            out.write("%s %d\n" % (mode, server.sockets[0].getsockname()[1]))
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--ports", required=True)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
