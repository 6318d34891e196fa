"""What the WebSocket test peers share: an asyncio WebSocket server (python3-websockets, no
compression, no pings of its own, no size limit) on its own thread, plain or TLS, that tells
each handler the request's path, Host header and TLS server name (SNI)."""
import asyncio
import ssl
import threading

import websockets
import websockets.legacy.server

import peerlib


class Protocol(websockets.legacy.server.WebSocketServerProtocol):
    """A server connection that can report every frame it reads (control frames included)."""
    on_frame = None  # callable(protocol, frame) or None

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if self.on_frame is not None:
            self.on_frame(self, frame)
        return frame


class Server:
    """Runs handler(ws, info) for each connection, where info holds "path", "host" and "sni"
    (None without TLS or without the extension). process_request(path, headers) may answer
    the opening request instead, as python3-websockets defines it."""

    def __init__(self, handler, host="127.0.0.1", port=0, tls_paths=None, on_frame=None,
                 process_request=None):
        self.loop = asyncio.new_event_loop()
        self._sni = {}
        ctx = None
        if tls_paths is not None:
            ctx = peerlib.tls_server_context(tls_paths)
            ctx.sni_callback = self._remember_sni
        started = threading.Event()

        class Proto(Protocol):
            pass
        Proto.on_frame = staticmethod(on_frame) if on_frame else None

        async def serve_one(ws, path):
            sslobj = ws.transport.get_extra_info("ssl_object")
            info = {"path": path, "host": ws.request_headers.get("Host"),
                    "sni": self._sni.pop(id(sslobj), None) if sslobj is not None else None}
            await handler(ws, info)

        async def start():
            self.server = await websockets.serve(
                serve_one, host, port, ssl=ctx, create_protocol=Proto, compression=None,
                max_size=None, ping_interval=None, close_timeout=2,
                process_request=process_request)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        def run():
            self.loop.run_until_complete(start())
            self.loop.run_forever()
        threading.Thread(target=run, daemon=True).start()
        started.wait(10)

    def _remember_sni(self, sslobj, name, _ctx):
        self._sni[id(sslobj)] = name

    def call(self, coro):
        """Runs a coroutine on the server's loop from another thread and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result()


def drop_tcp(ws):
    """Ends the TCP connection's sending side without a close frame (and, over TLS, without
    close_notify): the raw socket is shut down under the TLS layer."""
    sock = ws.transport.get_extra_info("socket")
    try:
        sock.shutdown(2)  # SHUT_RDWR
    except OSError:
        pass
