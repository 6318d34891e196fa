#!/usr/bin/python3
"""Scripted WebSocket server for the tests of the WebSocket transport, on loopback.

Run:  /usr/bin/python3 ws_peer.py --script JSON [--tls CERTDIR [--dns NAME]... [--ip ADDR]...]
                                  [--listen-host 127.0.0.1|::1] [--frames]
The script is a JSON list; connection k (from 0) runs item k, the last item for any later
connection. An item is a list of steps, run in order while the client's messages are read:
    {"send": N}                 a binary message of N bytes (byte i = i % 251)
    {"text": "abc"}             a text message
    {"fragments": [N, M, ...]}  one binary message in fragments of these sizes
    {"ping": "data"}            a ping; waits for its pong (event "pong")
    {"pong": "data"}            an unsolicited pong
    {"close": CODE}             a close frame with this code, then the closing handshake
    {"close_empty": true}       a close frame without a code
    {"drop": true}              ends TCP without a close frame (and without TLS close_notify)
    {"recv": K}                 waits until the client has sent K messages in all
    {"await_pings": K}          waits until the client has sent K pings in all
    {"sleep": SECONDS}
After the last step the connection stays open until the client ends it.
First output line: {"event": "listening", "port": P}. Then one JSON line per event:
    connect (conn, path, host, sni), message (conn, size, text, sha256, hex for <= 64 bytes),
    frame (conn, opcode, fin, size; only with --frames), pong (conn, data),
    closed (conn, close_frame: whether the client sent one, code), step_failed (conn, error;
    the connection is then closed with 1011).
Ends on SIGTERM or when standard input closes. TLS certificates come from testca.py.
"""
import argparse
import asyncio
import hashlib
import json
import sys
import threading

import websockets
import websockets.frames

import peerlib
import testca
import wspeerlib

_lock = threading.Lock()


def emit(event, **fields):
    with _lock:
        sys.stdout.write(json.dumps({"event": event, **fields}, sort_keys=True) + "\n")
        sys.stdout.flush()


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Conn:
    def __init__(self, ws, k):
        self.ws = ws
        self.k = k
        self.received = 0
        self.changed = asyncio.Condition()
        self.pings = 0
        self.pinged = asyncio.Event()

    async def reader(self):
        try:
            async for msg in self.ws:
                data = msg.encode() if isinstance(msg, str) else msg
                fields = {"conn": self.k, "size": len(data), "text": isinstance(msg, str),
                          "sha256": hashlib.sha256(data).hexdigest()}
                if len(data) <= 64:
                    fields["hex"] = data.hex()
                emit("message", **fields)
                async with self.changed:
                    self.received += 1
                    self.changed.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass

    async def step(self, s):
        ws = self.ws
        if "send" in s:
            await ws.send(pattern(s["send"]))
        elif "text" in s:
            await ws.send(s["text"])
        elif "fragments" in s:
            data = pattern(sum(s["fragments"]))
            parts, off = [], 0
            for n in s["fragments"]:
                parts.append(data[off:off + n])
                off += n
            await ws.send(parts)
        elif "ping" in s:
            waiter = await ws.ping(s["ping"].encode())
            await asyncio.wait_for(waiter, 10)
            emit("pong", conn=self.k, data=s["ping"])
        elif "pong" in s:
            await ws.pong(s["pong"].encode())
        elif "close" in s:
            await ws.close(s["close"], s.get("reason", ""))
        elif "close_empty" in s:
            await ws.write_close_frame(websockets.frames.Close(1005, ""), b"")
        elif "drop" in s:
            wspeerlib.drop_tcp(ws)
        elif "recv" in s:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(lambda: self.received >= s["recv"]), 10)
        elif "await_pings" in s:
            while self.pings < s["await_pings"]:
                self.pinged.clear()
                await asyncio.wait_for(self.pinged.wait(), 10)
        elif "sleep" in s:
            await asyncio.sleep(s["sleep"])
        else:
            raise ValueError(f"unknown step {s}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--script", required=True)
    p.add_argument("--tls", metavar="CERTDIR")
    p.add_argument("--dns", action="append")
    p.add_argument("--ip", action="append")
    p.add_argument("--listen-host", default="127.0.0.1", choices=["127.0.0.1", "::1"])
    p.add_argument("--frames", action="store_true", help="report every frame the client sends")
    args = p.parse_args()
    script = json.loads(args.script)
    tls = None
    if args.tls:
        dns = args.dns if args.dns is not None else (None if args.ip is None else [])
        ips = args.ip if args.ip is not None else (None if args.dns is None else [])
        tls = testca.ensure(args.tls, dns, ips)
    counter = iter(range(1 << 30))

    async def handler(ws, info):
        k = next(counter)
        emit("connect", conn=k, **info)
        conn = Conn(ws, k)
        conns[ws] = conn
        reading = asyncio.ensure_future(conn.reader())
        try:
            for s in script[min(k, len(script) - 1)]:
                await conn.step(s)
        except websockets.exceptions.ConnectionClosed:
            pass
        except (asyncio.TimeoutError, OSError) as e:
            # A step that cannot complete ends the connection, so that the client does not wait.
            emit("step_failed", conn=k, error=repr(e))
            await ws.close(1011)
        await reading
        await ws.wait_closed()
        emit("closed", conn=k, close_frame=ws.close_rcvd is not None, code=ws.close_code)
        conns.pop(ws, None)

    conns = {}

    def on_frame(ws, frame):
        if args.frames:
            emit("frame", conn=conns[ws].k if ws in conns else None, opcode=int(frame.opcode),
                 fin=frame.fin, size=len(frame.data))
        if frame.opcode == websockets.frames.Opcode.PING and ws in conns:
            conns[ws].pings += 1
            conns[ws].pinged.set()

    server = wspeerlib.Server(handler, host=args.listen_host, tls_paths=tls, on_frame=on_frame)
    emit("listening", port=server.port)
    peerlib.wait_for_stop(stdin_watch=True)


if __name__ == "__main__":
    main()
