#!/usr/bin/python3
"""Test tunnel server: the remote end of the proxy core's tunnel, for tests on loopback.

Written against the wire format alone, never against the proxy core's own codec, so that a
mistake mirrored on both sides cannot hide. It checks every byte of the handshake and of the
target record strictly, answers with an accepting or refusing verdict, and relays the stream
with its own key-stream positions. It only ever connects to 127.0.0.0/8.

Run:  /usr/bin/python3 tunnel_server.py --token T [--refuse MESSAGE] [--host NAME=127.x.y.z]
                                        [--transport tcp|ws|wss|h2c|kcp|quic] [--path P] [--certdir DIR]
                                        [--kcp-peer PATH] [--kcp-idle SECONDS]
                                        [--quic-peer GO_PEER --quic-cert PEM --quic-key KEY]
The first line on standard output is a JSON object {"event": "listening", "transport": ...,
"host": ..., "port": ...}; every later line is one JSON event (handshake, target, violation,
closed; udp_up and udp_down for the datagrams of a UDP association; ws_connect with path, host
and sni, ws_refused, h2c_upgrade with host, for the opening of those front ends). The process
ends on SIGTERM or when standard input closes.

The ws and wss front ends accept WebSocket connections on the path (--path, default
"/api/v1/rpc/message"; another path gets 404) and carry the stream in binary messages; wss takes
its certificate from testca.py in --certdir (--cert-dns names replace the default names). The h2c
front end answers an exact upgrade request with 101 and carries the stream on the connection.
The kcp front end listens on UDP through the Go peer program kcppeer (--kcp-peer), which bridges
each KCP session to this server's TCP sessions (kcp_session and kcp_closed events).
The quic front end runs the Go QUIC peer (--quic-peer, serving --quic-cert and --quic-key), which
bridges each connection's stream to a TCP port of this server; the peer's client_hello events (sni,
alpn) appear among this server's events.

The session logic (Session) speaks to a Stream; each transport is a front end that turns its
own connections into Streams (FRONT_ENDS). Further transports add a front end there.
"""

import argparse
import asyncio
import base64
import hashlib
import http
import ipaddress
import json
import queue
import signal
import socket
import subprocess
import sys
import threading

import msgpack
import websockets

import peerlib
import testca
import wspeerlib

MAX_FRAME = 1 << 20  # largest frame payload either side may send
CMD_CONNECT = 1
CMD_UDP_ASSOCIATE = 3

_print_lock = threading.Lock()


def emit(event, **fields):
    """Writes one JSON event line to standard output."""
    fields = {"event": event, **fields}
    with _print_lock:
        sys.stdout.write(json.dumps(fields, sort_keys=True) + "\n")
        sys.stdout.flush()


class Violation(Exception):
    """The peer broke the protocol; the connection is dropped without a reply."""


# ---------------------------------------------------------------------------------------------
# Key stream

class KeyStream:
    """Repeating XOR stream of 256 * len(key) bytes: byte i = key[i % L] ^ (i % 256)."""

    def __init__(self, key):
        if len(key) < 16:
            key = key + bytes(16 - len(key))
        n = 256 * len(key)
        self.stream = bytes(key[i % len(key)] ^ (i % 256) for i in range(n))

    def cursor(self):
        return Cursor(self.stream)


class Cursor:
    """One direction's position in the key stream."""

    def __init__(self, stream):
        self.stream = stream
        self.pos = 0

    def apply(self, data):
        if not data:
            return b""
        n = len(self.stream)
        start = self.pos % n
        reps = (start + len(data)) // n + 1
        ks = (self.stream * reps)[start:start + len(data)]
        self.pos += len(data)
        out = int.from_bytes(data, "big") ^ int.from_bytes(ks, "big")
        return out.to_bytes(len(data), "big")


# ---------------------------------------------------------------------------------------------
# Strict MessagePack reading (only the forms the client is allowed to send)

class Reader:
    def __init__(self, data, what):
        self.data = data
        self.off = 0
        self.what = what

    def take(self, n):
        if self.off + n > len(self.data):
            raise Violation(f"{self.what}: truncated at byte {self.off}")
        b = self.data[self.off:self.off + n]
        self.off += n
        return b

    def byte(self):
        return self.take(1)[0]

    def string(self):
        """A string, which must be in the shortest standard form for its length."""
        tag = self.byte()
        if 0xa0 <= tag <= 0xbf:
            n = tag - 0xa0
        elif tag == 0xd9:
            n = self.byte()
            if n < 32:
                raise Violation(f"{self.what}: str8 used for a {n}-byte string")
        elif tag == 0xda:
            n = int.from_bytes(self.take(2), "big")
            if n < 256:
                raise Violation(f"{self.what}: str16 used for a {n}-byte string")
        elif tag == 0xdb:
            n = int.from_bytes(self.take(4), "big")
            if n < 65536:
                raise Violation(f"{self.what}: str32 used for a {n}-byte string")
        else:
            raise Violation(f"{self.what}: expected a string, got tag 0x{tag:02x}")
        raw = self.take(n)
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise Violation(f"{self.what}: string is not UTF-8")

    def expect(self, raw, label):
        got = self.take(len(raw))
        if got != raw:
            raise Violation(f"{self.what}: {label}: expected {raw.hex()}, got {got.hex()}")

    def end(self):
        if self.off != len(self.data):
            raise Violation(f"{self.what}: {len(self.data) - self.off} trailing bytes")


def parse_handshake(payload):
    """Handshake: 0x82, "token" -> str, "random_key" -> 24-char Base64 in exactly this order."""
    r = Reader(payload, "handshake")
    r.expect(b"\x82", "map header")
    r.expect(b"\xa5token", "first key")
    token = r.string()
    r.expect(b"\xaarandom_key", "second key")
    r.expect(b"\xb8", "random_key length")
    text = r.take(24)
    r.end()
    try:
        key = base64.b64decode(text, validate=True)
    except ValueError:
        raise Violation("handshake: random_key is not standard Base64")
    if len(key) != 16 or base64.b64encode(key) != text:
        raise Violation("handshake: random_key is not 16 bytes in canonical Base64")
    # Cross-check with a general decoder: same values whatever the hand reader thought.
    if msgpack.unpackb(payload, raw=False) != {"token": token, "random_key": text.decode()}:
        raise Violation("handshake: general decoder disagrees")
    return token, key


def parse_target(payload):
    """Target: 0x84 with address (str), port (0xcd u16), command and protocol_type (0xcc u8)."""
    r = Reader(payload, "target")
    r.expect(b"\x84", "map header")
    fields = {}
    for _ in range(4):
        name = r.string()
        if name in fields:
            raise Violation(f"target: duplicate key {name}")
        if name == "address":
            fields[name] = r.string()
        elif name == "port":
            r.expect(b"\xcd", "port tag")
            fields[name] = int.from_bytes(r.take(2), "big")
        elif name in ("command", "protocol_type"):
            r.expect(b"\xcc", f"{name} tag")
            fields[name] = r.byte()
        else:
            raise Violation(f"target: unexpected key {name!r}")
    r.end()
    if msgpack.unpackb(payload, raw=False) != fields:
        raise Violation("target: general decoder disagrees")
    if fields["command"] not in (CMD_CONNECT, CMD_UDP_ASSOCIATE):
        raise Violation(f"target: command {fields['command']}")
    want_type = 1 if fields["command"] == CMD_UDP_ASSOCIATE else 0
    if fields["protocol_type"] != want_type:
        raise Violation(f"target: protocol_type {fields['protocol_type']} for command {fields['command']}")
    return fields


# ---------------------------------------------------------------------------------------------
# Streams and front ends

class Stream:
    """A reliable byte stream handed to a Session by a front end."""

    def recv(self, n):  # up to n bytes; b"" at end of stream
        raise NotImplementedError

    def send(self, data):
        raise NotImplementedError

    def close_write(self):  # end of stream towards the client (a full close where the transport has no half-close)
        raise NotImplementedError

    def close(self):
        raise NotImplementedError

    def recv_exact(self, n):
        parts = []
        while n:
            b = self.recv(n)
            if not b:
                raise Violation("connection ended inside a frame")
            parts.append(b)
            n -= len(b)
        return b"".join(parts)


class SocketStream(Stream):
    def __init__(self, sock):
        self.sock = sock

    def recv(self, n):
        return self.sock.recv(n)

    def send(self, data):
        self.sock.sendall(data)

    def close_write(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def listen_tcp(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    # Load tests open a thousand connections at once; the system caps this at its somaxconn.
    sock.listen(65535)
    return sock


def front_tcp(args, on_stream):
    lsock = listen_tcp(args.listen_host, args.listen_port)
    emit("listening", transport="tcp", host=args.listen_host, port=lsock.getsockname()[1])
    peerlib.accept_loop(lsock, lambda conn: on_stream(SocketStream(conn)), nodelay=True)


class WSStream(Stream):
    """A WebSocket connection as a Stream: received messages are read as one byte stream, each
    send goes out as one binary message."""

    def __init__(self, server, ws):
        self.server = server
        self.ws = ws
        self.incoming = queue.Queue()  # messages, then None at the end
        self.buf = b""
        self.ended = False

    def recv(self, n):
        while not self.buf:
            if self.ended:
                return b""
            item = self.incoming.get()
            if item is None:
                self.ended = True
                return b""
            self.buf = item
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, data):
        try:
            self.server.call(self.ws.send(bytes(data)))
        except websockets.exceptions.ConnectionClosed as e:
            raise OSError(f"websocket closed: {e}")

    def close_write(self):  # no half-close in WebSocket
        self.close()

    def close(self):
        try:
            self.server.call(self.ws.close(1000))
        except Exception:  # already gone
            pass


def front_ws(args, on_stream, tls=False):
    tls_paths = None
    if tls:
        if not args.certdir:
            sys.exit("--transport wss needs --certdir")
        tls_paths = testca.ensure(args.certdir, args.cert_dns or None, None)
    holder = {}

    async def check_path(path, _headers):
        if path != args.path:
            emit("ws_refused", path=path)
            return http.HTTPStatus.NOT_FOUND, [], b"no such path\n"
        return None

    async def handler(ws, info):
        emit("ws_connect", transport="wss" if tls else "ws", **info)
        stream = WSStream(holder["server"], ws)
        session = threading.Thread(target=on_stream, args=(stream,), daemon=True)
        session.start()
        try:
            async for msg in ws:
                stream.incoming.put(msg.encode() if isinstance(msg, str) else msg)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            stream.incoming.put(None)
        # The library closes the connection when the handler returns: wait for the session.
        await asyncio.get_running_loop().run_in_executor(None, session.join)

    holder["server"] = wspeerlib.Server(handler, host=args.listen_host, port=args.listen_port,
                                        tls_paths=tls_paths, process_request=check_path)
    emit("listening", transport="wss" if tls else "ws", host=args.listen_host,
         port=holder["server"].port)


H2C_REQUEST = ("GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade, HTTP2-Settings\r\n"
               "Upgrade: h2c\r\nHTTP2-Settings: \r\n\r\n")


def front_h2c(args, on_stream):
    lsock = listen_tcp(args.listen_host, args.listen_port)
    emit("listening", transport="h2c", host=args.listen_host, port=lsock.getsockname()[1])

    def upgrade(conn):
        head = b""
        while b"\r\n\r\n" not in head:
            b = conn.recv(4096)
            if not b or len(head) > 65536:
                conn.close()
                return
            head += b
        head, _, early = head.partition(b"\r\n\r\n")
        head += b"\r\n\r\n"
        host = head.split(b"\r\nHost: ", 1)[-1].split(b"\r\n", 1)[0].decode("latin-1")
        if head.decode("latin-1") != H2C_REQUEST.format(path=args.path, host=host) or early:
            emit("violation", session=None, reason=f"upgrade request {head!r} + {early!r}")
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        emit("h2c_upgrade", host=host)
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n")
        on_stream(SocketStream(conn))

    peerlib.accept_loop(lsock, upgrade, nodelay=True)


def relay_peer_events(peer):
    """Passes on the JSON event lines of a Go front-end peer as this server's own events."""
    def relay():
        for line in peer.stdout:
            fields = json.loads(line)
            emit(fields.pop("event"), **fields)

    threading.Thread(target=relay, daemon=True).start()


def front_kcp(args, on_stream):
    """KCP over UDP through the Go library: the kcppeer program (--kcp-peer) terminates the KCP
    sessions and bridges each to a TCP connection of this server, whose sessions judge the tunnel
    protocol as for tcp. Its events (kcp_session, kcp_closed with the library's counters) are
    passed on; the listening line names its UDP port."""
    if not args.kcp_peer:
        sys.exit("--transport kcp needs --kcp-peer")
    lsock = listen_tcp("127.0.0.1", 0)
    peerlib.accept_loop(lsock, lambda conn: on_stream(SocketStream(conn)), nodelay=True)
    peer = subprocess.Popen([args.kcp_peer, "front", "--backend", f"127.0.0.1:{lsock.getsockname()[1]}",
                             "--port", str(args.listen_port), "--idle", f"{args.kcp_idle}s"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    first = json.loads(peer.stdout.readline())
    emit("listening", transport="kcp", host="127.0.0.1", port=first["port"])
    relay_peer_events(peer)
    # Its standard input stays open while this process runs: the peer ends with it.
    front_kcp.peer = peer


def front_quic(args, on_stream):
    if not (args.quic_peer and args.quic_cert and args.quic_key):
        sys.exit("--transport quic needs --quic-peer, --quic-cert and --quic-key")
    lsock = listen_tcp("127.0.0.1", 0)
    # The peer ends when its standard input closes, that is when this process ends.
    peer = subprocess.Popen(
        [args.quic_peer, "-listen", f"{args.listen_host}:{args.listen_port}", "-cert", args.quic_cert,
         "-key", args.quic_key, "-backend", f"127.0.0.1:{lsock.getsockname()[1]}"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = json.loads(peer.stdout.readline() or "{}")
    if first.get("event") != "listening":
        sys.exit("the QUIC peer did not start")
    emit("listening", transport="quic", host=first["host"], port=first["port"])
    relay_peer_events(peer)
    peerlib.accept_loop(lsock, lambda conn: on_stream(SocketStream(conn)), nodelay=True)


FRONT_ENDS = {"tcp": front_tcp, "quic": front_quic, "ws": front_ws,
              "wss": lambda args, on_stream: front_ws(args, on_stream, tls=True),
              "h2c": front_h2c, "kcp": front_kcp}


# ---------------------------------------------------------------------------------------------
# Session

class Config:
    def __init__(self, args):
        self.token = args.token
        self.refuse = args.refuse
        self.verdict_extra = args.verdict_extra
        self.trickle = args.trickle
        self.split_frames = args.split_frames
        self.hosts = {"localhost": "127.0.0.1"}
        for item in args.host:
            name, _, addr = item.partition("=")
            if not is_loopback_v4(addr):
                sys.exit(f"--host {item}: only 127.0.0.0/8 addresses may be mapped")
            self.hosts[name] = addr


def is_loopback_v4(text):
    try:
        return ipaddress.IPv4Address(text) in ipaddress.IPv4Network("127.0.0.0/8")
    except ValueError:
        return False


class Session:
    def __init__(self, cfg, stream):
        self.cfg = cfg
        self.stream = stream
        self.id = next_session_id()

    def read_frame(self, what):
        n = int.from_bytes(self.stream.recv_exact(4), "big")
        if n > MAX_FRAME:
            raise Violation(f"{what}: frame of {n} bytes")
        return self.stream.recv_exact(n)

    def send_frame(self, payload):
        frame = len(payload).to_bytes(4, "big") + payload
        if self.cfg.split_frames:  # the length and the payload in two sends (two messages)
            self.stream.send(frame[:4])
            self.stream.send(frame[4:])
        elif self.cfg.trickle:  # one byte per write: the client must reassemble the frame
            for i in range(len(frame)):
                self.stream.send(frame[i:i + 1])
        else:
            self.stream.send(frame)

    def verdict(self, ok, message):
        record = {}
        if self.cfg.verdict_extra:  # members a client must skip, of every kind, before the real ones
            record["server"] = {"name": "test", "caps": [1, -1, 2**40, 1.5, None, True, b"\x00\x01"]}
            record["ext"] = msgpack.ExtType(5, b"abc")
        record["success"] = ok
        record["message"] = message
        return msgpack.packb(record, use_bin_type=True)

    def run(self):
        try:
            self.serve()
        except Violation as v:
            emit("violation", session=self.id, reason=str(v))
        except OSError as e:
            emit("io_error", session=self.id, error=str(e))
        finally:
            self.stream.close()

    def serve(self):
        token, key = parse_handshake(self.read_frame("handshake"))
        keys = KeyStream(key)
        token_ok = token == self.cfg.token
        emit("handshake", session=self.id, token_ok=token_ok)
        ok = token_ok and self.cfg.refuse is None
        message = "ok" if ok else (self.cfg.refuse if self.cfg.refuse is not None else "invalid token")
        self.send_frame(keys.cursor().apply(self.verdict(ok, message)))
        if not ok:
            return
        target = parse_target(keys.cursor().apply(self.read_frame("target")))
        emit("target", session=self.id, **target)
        if target["command"] == CMD_UDP_ASSOCIATE:
            self.relay_udp(keys)
            return
        self.relay_connect(target, keys)

    def resolve(self, address):
        addr = self.cfg.hosts.get(address, address)
        if not is_loopback_v4(addr):
            raise Violation(f"target {address!r} is outside 127.0.0.0/8")
        return addr

    def relay_connect(self, target, keys):
        addr = self.resolve(target["address"])
        try:
            out = socket.create_connection((addr, target["port"]), timeout=10)
        except OSError as e:
            emit("connect_failed", session=self.id, error=str(e))
            return
        out.settimeout(None)
        up_cursor, down_cursor = keys.cursor(), keys.cursor()
        stats = {}

        def pump(name, src, dst, cursor, on_end):
            digest, total = hashlib.sha256(), 0
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    data = cursor.apply(data)
                    digest.update(data)
                    total += len(data)
                    dst.send(data)
                on_end()
            except OSError:
                src.close()
                dst.close()
            stats[name] = (total, digest.hexdigest())

        target_stream = SocketStream(out)
        down = threading.Thread(target=pump, args=(
            "down", target_stream, self.stream, down_cursor, self.stream.close_write))
        down.start()
        pump("up", self.stream, target_stream, up_cursor, target_stream.close_write)
        down.join()
        target_stream.close()
        emit("closed", session=self.id,
             up_bytes=stats["up"][0], up_sha256=stats["up"][1],
             down_bytes=stats["down"][0], down_sha256=stats["down"][1])


    def relay_udp(self, keys):
        """UDP-over-TCP: each packet is a 4-byte big-endian length, then type 1, fragment,
        address type (1 IPv4, 3 name, 4 IPv6), address, port (2 bytes) and payload. Datagrams go
        to 127.0.0.0/8 only; answers come back with their source as the address."""
        up, down = keys.cursor(), keys.cursor()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        send_lock = threading.Lock()
        done = threading.Event()

        def back():
            udp.settimeout(0.2)
            while not done.is_set():
                try:
                    data, (host, port) = udp.recvfrom(65535)
                except socket.timeout:
                    continue
                except OSError:
                    return
                packet = bytes([1, 0, 1]) + socket.inet_aton(host) + port.to_bytes(2, "big") + data
                frame = len(packet).to_bytes(4, "big") + packet
                with send_lock:
                    try:
                        self.stream.send(down.apply(frame))
                    except OSError:
                        return
                emit("udp_down", session=self.id, source=f"{host}:{port}", bytes=len(data))

        t = threading.Thread(target=back, daemon=True)
        t.start()
        try:
            while True:
                head = self.stream.recv(1)
                if not head:
                    break
                head = up.apply(head + self.stream.recv_exact(3))
                n = int.from_bytes(head, "big")
                if n > 65535:
                    raise Violation(f"udp: packet of {n} bytes")
                pkt = up.apply(self.stream.recv_exact(n))
                if len(pkt) < 4 or pkt[0] != 1:
                    raise Violation(f"udp: bad packet head {pkt[:4].hex()}")
                atyp, i = pkt[2], 3
                if atyp == 1:
                    addr, i = socket.inet_ntoa(pkt[3:7]), 7
                elif atyp == 3:
                    addr, i = pkt[4:4 + pkt[3]].decode(), 4 + pkt[3]
                elif atyp == 4:
                    addr, i = str(ipaddress.IPv6Address(pkt[3:19])), 19
                else:
                    raise Violation(f"udp: address type {atyp}")
                if len(pkt) < i + 2:
                    raise Violation("udp: packet without port")
                port = int.from_bytes(pkt[i:i + 2], "big")
                payload = pkt[i + 2:]
                emit("udp_up", session=self.id, address=addr, port=port, fragment=pkt[1],
                     bytes=len(payload))
                udp.sendto(payload, (self.resolve(addr), port))
        finally:
            done.set()
            udp.close()
            t.join()
            emit("closed", session=self.id, udp=True)


_ids = iter(range(1, 1 << 62))
_ids_lock = threading.Lock()


def next_session_id():
    with _ids_lock:
        return next(_ids)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--transport", default="tcp", choices=sorted(FRONT_ENDS))
    p.add_argument("--listen-host", default="127.0.0.1")
    p.add_argument("--listen-port", type=int, default=0)
    p.add_argument("--token", required=True, help="the token a client must present")
    p.add_argument("--refuse", metavar="MESSAGE", help="refuse every client with this message")
    p.add_argument("--verdict-extra", action="store_true", help="add members the client must skip")
    p.add_argument("--trickle", action="store_true", help="send the verdict frame one byte per write")
    p.add_argument("--split-frames", action="store_true",
                   help="send a frame's length and payload separately (two WebSocket messages)")
    p.add_argument("--path", default="/api/v1/rpc/message", help="ws, wss and h2c request path")
    p.add_argument("--certdir", help="wss: directory of the test CA and certificate (testca.py)")
    p.add_argument("--cert-dns", action="append", help="wss: DNS name of the certificate")
    p.add_argument("--kcp-peer", help="kcp: path of the kcppeer program")
    p.add_argument("--kcp-idle", type=float, default=5,
                   help="kcp: seconds of client silence after which a session is closed")
    p.add_argument("--quic-peer", help="quic: path of the Go QUIC peer")
    p.add_argument("--quic-cert", help="quic: certificate (PEM) the peer serves")
    p.add_argument("--quic-key", help="quic: private key of that certificate")
    p.add_argument("--host", action="append", default=[], metavar="NAME=127.X.Y.Z",
                   help="resolve a target name (only to loopback)")
    args = p.parse_args()
    if not is_loopback_v4(args.listen_host):
        sys.exit("--listen-host must be in 127.0.0.0/8")
    cfg = Config(args)

    FRONT_ENDS[args.transport](args, lambda stream: Session(cfg, stream).run())

    peerlib.wait_for_stop(signals=(signal.SIGTERM,), stdin_watch=True)


if __name__ == "__main__":
    main()
