#!/usr/bin/env python3
"""A WebSocket signalling relay for tests: each request path is a room of two members, and every
text one member sends reaches the other (kept until the other joins). Listens on 127.0.0.1 with
an ephemeral port, written to PORT_FILE once it listens; logs "open PATH" and "close PATH CODE"
lines to LOG_FILE. With CERT and KEY it speaks TLS.

Two texts are orders to the relay rather than messages: "!binary TEXT" sends TEXT to the other
member as a binary message, and "!drop" cuts the other member's connection without a close
frame."""

import asyncio
import os
import ssl
import sys

import websockets


async def main():
    port_file, log_file = sys.argv[1], sys.argv[2]
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    rooms = {}
    log = open(log_file, "a", buffering=1)

    async def member(ws, path=None):
        # websockets 10 (Debian 12) names the path on the connection, 14 and later (Debian 13)
        # on its request, and keeps the closing handshake's state on its protocol.
        path = getattr(ws, "path", None) or ws.request.path
        state = ws if hasattr(ws, "close_sent") else ws.protocol
        log.write(f"open {path}\n")
        room = rooms.setdefault(path, {"members": [], "pending": []})
        if len(room["members"]) >= 2:
            await ws.close(1008, "room full")
            return
        room["members"].append(ws)
        # Texts sent while alone reach whoever joins next.
        pending, room["pending"] = room["pending"], []
        for text in pending:
            await ws.send(text)
        try:
            async for message in ws:
                others = [m for m in room["members"] if m is not ws]
                if isinstance(message, str) and message.startswith("!binary "):
                    for other in others:
                        await other.send(message[len("!binary "):].encode())
                elif message == "!drop":
                    for other in others:
                        other.transport.abort()
                elif others:
                    for other in others:
                        # A member on its way out misses the text; the sender stays in the room.
                        try:
                            await other.send(message)
                        except websockets.ConnectionClosed:
                            pass
                else:
                    room["pending"].append(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            # A close the relay started (a message over its limit) is logged with the code it
            # sent: whether the member's echo is read before the connection ends is timing.
            started = state.close_sent is not None and not state.close_rcvd_then_sent
            code = state.close_sent.code if started else ws.close_code
            log.write(f"close {path} {code}\n")
            room["members"].remove(ws)

    async with websockets.serve(member, "127.0.0.1", 0, ssl=context, max_size=1 << 20,
                                ping_interval=None, close_timeout=2) as server:
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        await asyncio.Future()


asyncio.run(main())
