#!/usr/bin/python3
"""A scripted IMAP server for the mail tests (asyncio), for what a real
server will not do on request: folder names as literals or with escapes in
LIST, LIST or APPEND answered NO, no STARTTLS, answer bytes that are not UTF-8.

Every listener is "MODE:PORT" on 127.0.0.1:
  ssl         TLS from the first byte
  starttls    plain greeting, STARTTLS announced and required before LOGIN
  nostarttls  plain, STARTTLS not announced; a LOGIN is still accepted (a
              client must never send it)

--script names a JSON file read at every command, so a test may change it
between mails:
  list          the untagged LIST lines, each a string (sent as UTF-8 with CRLF)
                or {"hex": "..."} (sent as these bytes, line end included)
  list_status   the tagged answer to LIST, default "OK LIST done"
  append        the tagged answer to APPEND, a string or {"hex": "..."},
                default "OK APPEND done"
  greeting      "silent": no greeting at all; a number: the greeting sent one
                byte at a time, this many seconds apart
  list_flood    "line": LIST answered with one line that never ends; "lines":
                with folder lines that never end (both as fast as the client
                reads, up to 64 MiB)
Logins are checked against --user/--password. Events go to --log as JSON
lines: "connect" (a client connected), "command" (the command word and TLS state), "login", "append" (mailbox
argument as written, flags, date, the message bytes in base64).
"""
import argparse
import asyncio
import base64
import json
import os
import re
import ssl

ARGS = None


def log(event):
    with open(ARGS.log, "a", encoding="utf-8") as f:
        f.write(json.dumps(event) + "\n")


def script():
    try:
        with open(ARGS.script, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def as_bytes(value, line_end=True):
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"])
    return value.encode("utf-8") + (b"\r\n" if line_end else b"")


async def read_command(reader, writer):
    """The command line with every literal read in: (raw text, literals)."""
    line = await reader.readline()
    if not line:
        return None, []
    text = line.rstrip(b"\r\n")
    literals = []
    while True:
        m = re.search(rb"\{(\d+)\}$", text)
        if not m:
            break
        writer.write(b"+ Weiter\r\n")
        await writer.drain()
        data = await reader.readexactly(int(m.group(1)))
        literals.append(data)
        rest = (await reader.readline()).rstrip(b"\r\n")
        text = text[: m.start()] + b"\x00LITERAL%d\x00" % (len(literals) - 1) + rest
    return text, literals


def tokens(text, literals):
    """Arguments: quoted strings unescaped, literals, atoms, lists as written."""
    out = []
    i = 0
    while i < len(text):
        c = text[i : i + 1]
        if c == b" ":
            i += 1
        elif c == b'"':
            j, value = i + 1, b""
            while text[j : j + 1] != b'"':
                if text[j : j + 1] == b"\\":
                    j += 1
                value += text[j : j + 1]
                j += 1
            out.append(value)
            i = j + 1
        elif c == b"\x00":
            j = text.index(b"\x00", i + 1)
            out.append(literals[int(text[i + 8 : j])])
            i = j + 1
        elif c == b"(":
            j = text.index(b")", i)
            out.append(text[i : j + 1])
            i = j + 1
        else:
            j = text.find(b" ", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
    return out


async def flood(writer, kind):
    """Writes for as long as the client reads."""
    piece = b"A" * 65536 if kind == "line" else b'* LIST () "/" Ordner\r\n' * 3000
    if kind == "line":
        writer.write(b'* LIST () "/" ')
    try:
        # A closed transport may take writes without a word: ask it each
        # time, let the other sessions run, and end after far more than any
        # client should read.
        sent = 0
        while not writer.is_closing() and sent < 64 << 20:
            writer.write(piece)
            sent += len(piece)
            await writer.drain()
            await asyncio.sleep(0)
    except (ConnectionError, OSError):
        pass


async def session(reader, writer, mode):
    try:
        await serve(reader, writer, mode)
    except (ConnectionError, OSError, asyncio.IncompleteReadError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def serve(reader, writer, mode):
    tls = mode == "ssl"
    log({"event": "connect", "tls": tls})
    greeting = b"* OK Testdouble bereit\r\n"
    pace = script().get("greeting")
    if pace == "silent":
        await asyncio.sleep(3600)
    elif pace is not None:
        for i in range(len(greeting)):
            writer.write(greeting[i : i + 1])
            await writer.drain()
            await asyncio.sleep(float(pace))
    else:
        writer.write(greeting)
    await writer.drain()
    logged_in = False
    while True:
        text, literals = await read_command(reader, writer)
        if text is None:
            break
        tag, _, rest = text.partition(b" ")
        word, _, args = rest.partition(b" ")
        word = word.upper().decode()
        log({"event": "command", "command": word, "tls": tls})
        tag_ = tag + b" "
        if word == "CAPABILITY":
            caps = b"IMAP4rev1" + (b" STARTTLS" if mode == "starttls" and not tls else b"")
            writer.write(b"* CAPABILITY " + caps + b"\r\n" + tag_ + b"OK done\r\n")
        elif word == "STARTTLS" and mode == "starttls" and not tls:
            writer.write(tag_ + b"OK Los\r\n")
            await writer.drain()
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(ARGS.cert, ARGS.key)
            await writer.start_tls(ctx)
            tls = True
            continue
        elif word == "LOGIN":
            user, password = [t.decode("utf-8") for t in tokens(args, literals)]
            log({"event": "login", "user": user, "password": password, "tls": tls})
            if mode == "starttls" and not tls:
                writer.write(tag_ + b"NO Erst STARTTLS\r\n")
            elif user == ARGS.user and password == ARGS.password:
                logged_in = True
                writer.write(tag_ + b"OK Angemeldet\r\n")
            else:
                writer.write(tag_ + b"NO [AUTHENTICATIONFAILED] Anmeldung fehlgeschlagen\r\n")
        elif word == "LIST" and logged_in:
            s = script()
            if s.get("list_flood"):
                await flood(writer, s["list_flood"])
                break
            for line in s.get("list", []):
                writer.write(as_bytes(line))
            writer.write(tag_ + s.get("list_status", "OK LIST done").encode() + b"\r\n")
        elif word == "APPEND" and logged_in:
            m = re.match(rb'^(.*) \(([^)]*)\) "([^"]*)" \x00LITERAL0\x00$', args)
            if not m:
                writer.write(tag_ + b"BAD APPEND unverstanden\r\n")
            else:
                log({"event": "append", "mailbox": m.group(1).decode("utf-8"), "flags": m.group(2).decode(),
                     "date": m.group(3).decode(), "data": base64.b64encode(literals[0]).decode(), "tls": tls})
                writer.write(tag_ + as_bytes(script().get("append", "OK APPEND done")))
        elif word == "LOGOUT":
            writer.write(b"* BYE Tschuess\r\n" + tag_ + b"OK LOGOUT done\r\n")
            await writer.drain()
            break
        else:
            writer.write(tag_ + b"BAD unbekannt\r\n")
        await writer.drain()


async def main():
    servers = []
    for listen in ARGS.listen:
        mode, port = listen.split(":")
        ctx = None
        if mode == "ssl":
            ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            ctx.load_cert_chain(ARGS.cert, ARGS.key)

        def handler(r, w, mode=mode):
            return session(r, w, mode)

        servers.append(await asyncio.start_server(handler, "127.0.0.1", int(port), ssl=ctx))
    # The port each listener got ("mode port" per line), written whole at
    # once: with port 0 the system picks a free one, which no other program
    # can take between choosing and listening.
    with open(ARGS.ports + ".tmp", "w") as out:
        for listen, server in zip(ARGS.listen, servers):
            out.write("%s %d\n" % (listen.split(":")[0], server.sockets[0].getsockname()[1]))
    os.replace(ARGS.ports + ".tmp", ARGS.ports)
    await asyncio.gather(*(s.serve_forever() for s in servers))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--ports", required=True)
    ARGS = parser.parse_args()
    asyncio.run(main())
