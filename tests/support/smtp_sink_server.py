#!/usr/bin/python3
"""A real SMTP server for end-to-end tests: aiosmtpd on a loopback address, AUTH LOGIN and PLAIN.

--tls starttls (with --cert and --key) offers STARTTLS, requires it before any mail and allows
AUTH only after it; --tls implicit speaks TLS from the first byte (the submission port's way).
Without --tls it speaks clear text and allows AUTH in clear.

Every message received is stored in FOLDER as NNNN.eml (the message's bytes as the server got them
after the end of data, transparency removed) and NNNN.envelope (lines "helo NAME", "login USER"
when the client logged in, "from ADDRESS", then one "to ADDRESS" per recipient). Both files are
written under a temporary name and renamed, so a reader never sees half a file; the .envelope is
renamed last, and names the session (the connection, numbered from 1 in the order of the
first mail each brought) as "session N".

A few recipient addresses make the server refuse, for tests of a client's refusals:
refuse-rcpt@... is refused at RCPT TO with 550; a mail to refuse-data@... is refused after its
data with 554; after the data of a mail to close-421@... the server answers 421 and closes the
connection.

--smtputf8 offers SMTPUTF8 (8BITMIME and SIZE, from --size-limit, are always offered); every MAIL FROM
parameter the client gave is recorded as an "option PARAMETER" line of the .envelope.

--token TOKEN offers XOAUTH2 and OAUTHBEARER (RFC 7628) and accepts only the exact initial
response for --user and TOKEN (OAUTHBEARER's with host=ADDRESS and port=PORT). Any other response
gets the error challenge (334 and a base64 JSON text); the client's answer to it, base64-decoded,
is written in hex to FOLDER/auth-answers, a line each, and the login is refused with 535.

Prints "ready ADDRESS:PORT" on stdout once it listens. Stops on SIGTERM or when stdin closes.
Exit status 2 when the address cannot be bound (a caller may try another one).

Run with the Debian Python (/usr/bin/python3), which has python3-aiosmtpd.
"""

import argparse
import base64
import binascii
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword

# What a provider answers to a bad token (RFC 7628, 3.2.2).
ERROR_CHALLENGE = json.dumps({"status": "invalid_token", "scope": "mail"}).encode()


class Sink:
    def __init__(self, folder, user, token, address, port):
        self.folder = folder
        self.count = 0
        self.sessions = {}  # id of a session -> its number
        self.lock = threading.Lock()
        self.user = user.encode()
        self.token = (token or "").encode()
        self.address = address.encode()
        self.port = port

    async def _bearer(self, server, args, want):
        try:
            got = base64.b64decode(args[1], validate=True) if len(args) > 1 else None
        except binascii.Error:
            got = None
        if got == want:
            return AuthResult(success=True, auth_data=LoginPassword(self.user, b""))
        answer = await server.challenge_auth(ERROR_CHALLENGE)
        with open(os.path.join(self.folder, "auth-answers"), "a") as f:
            f.write(("missing" if answer is MISSING else answer.hex()) + "\n")
        return AuthResult(success=False, handled=answer is MISSING)

    async def auth_XOAUTH2(self, server, args):
        want = b"user=" + self.user + b"\x01auth=Bearer " + self.token + b"\x01\x01"
        return await self._bearer(server, args, want)

    async def auth_OAUTHBEARER(self, server, args):
        want = (b"n,a=" + self.user + b",\x01host=" + self.address + b"\x01port="
                + str(self.port).encode() + b"\x01auth=Bearer " + self.token + b"\x01\x01")
        return await self._bearer(server, args, want)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse-rcpt@"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    def _write(self, name, content):
        temporary = os.path.join(self.folder, "." + name + ".tmp")
        with open(temporary, "wb") as f:
            f.write(content)
        os.rename(temporary, os.path.join(self.folder, name))

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("refuse-data@") for r in envelope.rcpt_tos):
            return "554 5.7.1 Message refused"
        if any(r.startswith("close-421@") for r in envelope.rcpt_tos):
            await server.push("421 4.3.2 Service shutting down")
            server.transport.close()
            return "421 4.3.2 Service shutting down"  # to the closed connection: not sent
        with self.lock:
            self.count += 1
            stem = "%04d" % self.count
            number = self.sessions.setdefault(id(session), len(self.sessions) + 1)
        lines = ["helo %s" % (session.host_name or ""), "session %d" % number]
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            lines.append("login %s" % session.auth_data.login.decode("utf-8", "replace"))
        lines.append("from %s" % envelope.mail_from)
        lines += ["option %s" % o for o in envelope.mail_options]
        lines += ["to %s" % r for r in envelope.rcpt_tos]
        self._write(stem + ".eml", envelope.original_content)
        self._write(stem + ".envelope", ("\n".join(lines) + "\n").encode("utf-8", "replace"))
        return "250 2.0.0 Ok: stored as %s" % stem


def make_authenticator(user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if mechanism not in ("LOGIN", "PLAIN") or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return authenticate


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=2525)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--user", default="user")
    parser.add_argument("--password", default="secret")
    # A mechanism the server does not offer (repeatable): "--exclude-auth LOGIN" offers PLAIN only.
    parser.add_argument("--exclude-auth", action="append", default=[])
    # Base64 makes an attachment a third larger; 64 MiB leaves room for attachments of many MiB.
    parser.add_argument("--size-limit", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--tls", choices=("none", "starttls", "implicit"), default="none")
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--token")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    tls = {}
    if args.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.tls == "starttls":
            tls = dict(tls_context=context, require_starttls=True)
        else:
            tls = dict(ssl_context=context)

    exclude = args.exclude_auth + ([] if args.token else ["XOAUTH2", "OAUTHBEARER"])
    controller = Controller(
        Sink(args.folder, args.user, args.token, args.address, args.port),
        hostname=args.address,
        port=args.port,
        ready_timeout=20,
        server_hostname="sink.test",
        data_size_limit=args.size_limit,
        auth_require_tls=args.tls == "starttls",
        auth_required=False,
        authenticator=make_authenticator(args.user, args.password),
        auth_exclude_mechanism=exclude,
        enable_SMTPUTF8=args.smtputf8,
        **tls,
    )
    try:
        controller.start()
    except Exception as error:  # the address is taken, or the loop could not start
        print("cannot listen on %s:%d: %s" % (args.address, args.port, error), file=sys.stderr)
        sys.exit(2)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            done.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print("ready %s:%d" % (args.address, args.port), flush=True)
    while not done.wait(0.5):
        pass
    controller.stop()


if __name__ == "__main__":
    main()
