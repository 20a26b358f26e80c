#!/usr/bin/env python3
"""The kernel agent against a loopback WebSocket dispatch and a real Jupyter kernel.

Run with Debian's python3 (python3-jupyter-client, python3-websocket, python3-ipykernel).
"""

import base64
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import unittest

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seller_agent.py")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TIMEOUT_S = 120


class Dispatch:
    """A one-connection WebSocket server, just enough of RFC 6455 for text frames."""

    def __init__(self, accept_token):
        self.accept_token = accept_token
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(TIMEOUT_S)
        self.conn = None
        self.request_line = None
        self.headers = {}

    @property
    def url(self):
        return "ws://127.0.0.1:%d/dispatch/kernel" % self.listener.getsockname()[1]

    def accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(TIMEOUT_S)
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise ConnectionError("closed during handshake")
            raw += chunk
        lines = raw.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.request_line = lines[0]
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        if self.headers.get("authorization") != "Bearer " + self.accept_token:
            self.conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.conn.close()
            self.conn = None
            return False
        accept = base64.b64encode(hashlib.sha1((self.headers["sec-websocket-key"] + WS_GUID).encode()).digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def recv(self):
        """The next JSON message from the agent (pings answered, control frames skipped)."""
        while True:
            first, second = self._read(2)
            opcode = first & 0x0F
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read(length)))
            if opcode == 0x1:
                return json.loads(payload.decode())
            if opcode == 0x8:
                raise ConnectionError("agent closed the socket")
            if opcode == 0x9:
                self._frame(0xA, payload)

    def _frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([len(payload)])
        elif len(payload) < 65536:
            header += bytes([126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([127]) + struct.pack("!Q", len(payload))
        self.conn.sendall(header + payload)

    def send(self, message):
        self._frame(0x1, json.dumps(message).encode())

    def until_done(self, request_id):
        """Messages of one request up to and including its "done"."""
        messages = []
        while True:
            message = self.recv()
            if message.get("id") == request_id:
                messages.append(message)
                if message["type"] == "done":
                    return messages

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


def start_agent(dispatch, token):
    env = dict(os.environ, KMP_DUPLICATE_LIB_OK="TRUE", PYDEVD_DISABLE_FILE_VALIDATION="1")
    return subprocess.Popen(
        [sys.executable, AGENT, "--session", "nb-42", "--ws", dispatch.url, "--token", token],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def of_type(messages, kind):
    return [m for m in messages if m["type"] == kind]


class SellerAgentTest(unittest.TestCase):
    def test_runs_code_streams_outputs_and_stops_on_shutdown(self):
        dispatch = Dispatch("tok with blanks")
        agent = start_agent(dispatch, "tok with blanks")
        try:
            self.assertTrue(dispatch.accept())
            self.assertEqual(dispatch.request_line, "GET /dispatch/kernel HTTP/1.1")
            self.assertEqual(dispatch.headers["x-velotrix-session"], "nb-42")
            self.assertEqual(dispatch.recv(), {"type": "hello", "session": "nb-42", "kernel": "python3"})

            dispatch.send({"type": "ping"})
            self.assertEqual(dispatch.recv(), {"type": "pong"})

            # Queued work runs in order, each request closed by exactly one "done".
            dispatch.send({"type": "execute", "id": "a", "code": "import sys\nprint(6 * 7)\nprint('warn', file=sys.stderr)"})
            dispatch.send({"type": "execute", "id": "b", "code": "1 / 0"})
            dispatch.send({"type": "execute", "id": "c", "code": "x = 6\nx * 7"})

            first = dispatch.until_done("a")
            self.assertIn({"type": "stream", "id": "a", "name": "stdout", "text": "42\n"}, first)
            self.assertIn({"type": "stream", "id": "a", "name": "stderr", "text": "warn\n"}, first)
            self.assertEqual(first[-1]["status"], "ok")

            second = dispatch.until_done("b")
            errors = of_type(second, "error")
            self.assertEqual(len(errors), 1)
            self.assertEqual(errors[0]["ename"], "ZeroDivisionError")
            self.assertEqual(second[-1]["status"], "error")

            third = dispatch.until_done("c")
            displays = of_type(third, "display")
            self.assertEqual(displays[0]["data"]["text/plain"], "42")
            self.assertEqual(third[-1], {"type": "done", "id": "c", "status": "ok", "executionCount": 3})

            # A long run is cut short by an interrupt, and the kernel keeps its state.
            dispatch.send({"type": "execute", "id": "d", "code": "import time\nprint('go', flush=True)\ntime.sleep(600)"})
            while dispatch.recv() != {"type": "stream", "id": "d", "name": "stdout", "text": "go\n"}:
                pass
            dispatch.send({"type": "interrupt"})
            fourth = dispatch.until_done("d")
            self.assertEqual(of_type(fourth, "error")[0]["ename"], "KeyboardInterrupt")
            self.assertEqual(fourth[-1]["status"], "error")
            dispatch.send({"type": "execute", "id": "e", "code": "print(x)"})
            self.assertIn({"type": "stream", "id": "e", "name": "stdout", "text": "6\n"}, dispatch.until_done("e"))

            dispatch.send({"type": "shutdown"})
            self.assertEqual(agent.wait(timeout=TIMEOUT_S), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.communicate()
            dispatch.close()

    def test_refused_token_exits_without_revealing_it(self):
        dispatch = Dispatch("the-right-token")
        agent = start_agent(dispatch, "wrong-secret-token")
        try:
            self.assertFalse(dispatch.accept())
            self.assertEqual(agent.wait(timeout=TIMEOUT_S), 1)
            out, err = agent.communicate()
            self.assertNotIn(b"wrong-secret-token", out + err)
        finally:
            if agent.poll() is None:
                agent.kill()
            dispatch.close()

    def test_closed_socket_ends_the_agent(self):
        dispatch = Dispatch("t")
        agent = start_agent(dispatch, "t")
        try:
            self.assertTrue(dispatch.accept())
            self.assertEqual(dispatch.recv()["type"], "hello")
            dispatch.conn.close()
            dispatch.conn = None
            self.assertEqual(agent.wait(timeout=TIMEOUT_S), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.communicate()
            dispatch.close()

    def test_bad_arguments(self):
        result = subprocess.run([sys.executable, AGENT, "--session", "s"], capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
