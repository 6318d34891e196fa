"""What the test peers of this folder share: a threaded HTTPS server, a TCP accept loop and the
wait for the end."""
import os
import signal
import socket
import ssl
import threading
from http.server import ThreadingHTTPServer


def tls_server_context(paths):
    """A server context with the certificate and key that testca.ensure() returned."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(paths["server_pem"], paths["server_key"])
    return ctx


class TLSHTTPServer(ThreadingHTTPServer):
    """An HTTP server whose connections speak TLS. The handshake runs on the connection's own
    thread, so a slow or failing client holds up no other; one that rejects the certificate
    just goes away. Handler errors are not printed (standard output belongs to the peer)."""
    daemon_threads = True
    socket_timeout = 30  # seconds, on every accepted connection

    def __init__(self, addr, handler, ctx):
        super().__init__(addr, handler)
        self.ctx = ctx

    def get_request(self):
        sock, peer = self.socket.accept()
        sock.settimeout(self.socket_timeout)
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), peer

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (OSError, ssl.SSLError):
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def wait_for_stop(signals=(signal.SIGTERM, signal.SIGINT), stdin_watch=False):
    """Blocks until one of the signals arrives or, with stdin_watch, standard input reaches its
    end (the test that started the peer is gone)."""
    stop = threading.Event()
    for s in signals:
        signal.signal(s, lambda *_: stop.set())

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop.set()
    if stdin_watch:
        threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait()


def accept_loop(lsock, serve, nodelay=False):
    """Accepts connections on lsock on a thread of its own and runs serve(conn) on a new thread
    for each, until lsock closes."""
    def loop():
        while True:
            try:
                conn, _ = lsock.accept()
            except OSError:
                return
            if nodelay:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()
