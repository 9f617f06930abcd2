"""A throw-away SMTP server for the mail tests (aiosmtpd).

Listens on 127.0.0.1, port 0 (written to --portfile once listening), with
STARTTLS and AUTH PLAIN over TLS unless switched off. Each message is saved
raw as N.eml beside N.json (recipients, tls, authenticated); every command
line received is appended to commands.log.
"""
import argparse
import asyncio
import json
import logging
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult

p = argparse.ArgumentParser()
p.add_argument("--dir", required=True)
p.add_argument("--portfile", required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--user", default="")
p.add_argument("--password", default="")
p.add_argument("--no-auth", action="store_true")
p.add_argument("--refuse", default="")
args = p.parse_args()


class Handler:
    def __init__(self):
        self.n = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == args.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        base = os.path.join(args.dir, str(self.n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"recipients": envelope.rcpt_tos, "tls": session.ssl is not None,
                       "authenticated": bool(session.authenticated)}, f)
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == args.user.encode() and auth_data.password == args.password.encode()
    return AuthResult(success=ok, handled=False)


async def main():
    # aiosmtpd logs every line it reads at debug level.
    log = logging.getLogger("mail.log")
    log.setLevel(logging.DEBUG)
    log.addHandler(logging.FileHandler(os.path.join(args.dir, "commands.log")))
    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    handler = Handler()

    def factory():
        kw = dict(tls_context=tls, require_starttls=tls is not None)
        if not args.no_auth:
            kw.update(authenticator=authenticator, auth_required=True, auth_require_tls=True)
        return SMTP(handler, **kw)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    tmp = args.portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.portfile)
    await asyncio.Event().wait()


asyncio.run(main())
