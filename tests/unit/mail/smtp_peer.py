#!/usr/bin/python3
"""An SMTP server on 127.0.0.1 for the mailer tests.

Settings come from the environment:
  PEER_DIR       directory for the chosen port ("port"), the event log
                 ("events.log") and every accepted message ("mail-N.eml")
  PEER_MODE      "tls" (TLS from the first byte), "starttls" (STARTTLS offered
                 and required before AUTH), "plain" (no TLS at all, AUTH
                 offered in the clear) or "silent" (accepts and never speaks)
  PEER_CERT, PEER_KEY   server certificate chain and key (tls, starttls)
  PEER_USER, PEER_PASSWORD   the one login accepted with AUTH
  PEER_QUIT      "answer" (default), "close" (drops the connection instead of
                 answering QUIT) or "hang" (never answers QUIT)
  PEER_SMTPUTF8  "1": SMTPUTF8 is offered; otherwise it is not
  PEER_REFUSE    "sender", "recipient" or "data": that step is refused with
                 a 5xx reply; empty: every step is accepted

Each line of the event log is one of:
  connect
  ehlo NAME tls=0|1
  auth MECHANISM LOGIN ok=0|1 tls=0|1
  from SENDER tls=0|1          (MAIL FROM accepted)
  mail FROM RCPT tls=0|1 FILE
  quit
"""

import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

PEER_DIR = os.environ["PEER_DIR"]
MODE = os.environ.get("PEER_MODE", "tls")
QUIT = os.environ.get("PEER_QUIT", "answer")
USER = os.environ.get("PEER_USER", "").encode()
PASSWORD = os.environ.get("PEER_PASSWORD", "").encode()
SMTPUTF8 = os.environ.get("PEER_SMTPUTF8", "") == "1"
REFUSE = os.environ.get("PEER_REFUSE", "")

mail_count = 0


def log_event(line):
    with open(os.path.join(PEER_DIR, "events.log"), "a", encoding="utf-8") as f:
        f.write(line + "\n")


def is_tls(server):
    if server._tls_protocol is not None:
        return 1
    transport = server.transport
    return 1 if transport is not None and transport.get_extra_info("sslcontext") else 0


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER
          and auth_data.password == PASSWORD)
    login = auth_data.login.decode(errors="replace") if isinstance(
        auth_data, LoginPassword) else "-"
    log_event(f"auth {mechanism} {login} ok={int(ok)} tls={is_tls(server)}")
    return AuthResult(success=ok, handled=False, auth_data=auth_data)


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        log_event(f"ehlo {hostname} tls={is_tls(server)}")
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if REFUSE == "sender":
            return "550 5.7.1 Sender not allowed here"
        log_event(f"from {address} tls={is_tls(server)}")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if REFUSE == "recipient":
            return "550 5.1.1 No such user here"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if REFUSE == "data":
            return "554 5.7.1 Message rejected as spam"
        global mail_count
        mail_count += 1
        name = f"mail-{mail_count}.eml"
        with open(os.path.join(PEER_DIR, name), "wb") as f:
            f.write(envelope.original_content)
        rcpts = ",".join(envelope.rcpt_tos)
        log_event(f"mail {envelope.mail_from} {rcpts} tls={is_tls(server)} {name}")
        return "250 OK"

    async def handle_QUIT(self, server, session, envelope):
        log_event("quit")
        if QUIT == "close":
            server.transport.abort()
        elif QUIT == "hang":
            await asyncio.sleep(3600)
        return "221 Bye"


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.environ["PEER_CERT"], os.environ["PEER_KEY"])
    return ctx


def smtp_factory():
    common = dict(hostname="peer.test", authenticator=authenticate, auth_required=True,
                  enable_SMTPUTF8=SMTPUTF8)
    if MODE == "tls":
        # The whole connection is encrypted, so AUTH may be offered at once.
        return SMTP(Handler(), auth_require_tls=False, **common)
    if MODE == "starttls":
        return SMTP(Handler(), tls_context=tls_context(), require_starttls=True,
                    auth_require_tls=True, **common)
    if MODE == "plain":
        # Offers AUTH over the clear connection: a client must not take it.
        return SMTP(Handler(), auth_require_tls=False, **common)
    raise SystemExit(f"unknown mode {MODE}")


async def hold_silently(reader, writer):
    log_event("connect")
    try:
        await reader.read()
    finally:
        writer.close()


class LoggingSMTP:
    """Wraps the factory so that every accepted connection is logged."""

    def __call__(self):
        log_event("connect")
        return smtp_factory()


async def main():
    if MODE == "silent":
        server = await asyncio.start_server(hold_silently, "127.0.0.1", 0)
    else:
        loop = asyncio.get_running_loop()
        server = await loop.create_server(LoggingSMTP(), "127.0.0.1", 0,
                                          ssl=tls_context() if MODE == "tls" else None)
    port = server.sockets[0].getsockname()[1]
    tmp = os.path.join(PEER_DIR, "port.tmp")
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(PEER_DIR, "port"))
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
