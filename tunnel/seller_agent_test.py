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
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.path.join(HERE, "seller_agent.py")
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


def start_agent(dispatch, token, **env_changes):
    env = dict(os.environ, KMP_DUPLICATE_LIB_OK="TRUE", PYDEVD_DISABLE_FILE_VALIDATION="1", **env_changes)
    return subprocess.Popen(
        [sys.executable, AGENT, "--session", "nb-42", "--ws", dispatch.url, "--token", token],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)


def of_type(messages, kind):
    return [m for m in messages if m["type"] == kind]


def glob_results(temp):
    found = []
    for root, _, files in os.walk(temp):
        found.extend(os.path.join(root, name) for name in files if name == "result.txt")
    return found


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

    def test_kernel_sees_nothing_of_the_sellers_files(self):
        home = os.path.realpath(os.path.expanduser("~"))
        secret = os.path.join(home, ".velotrix-agent-test-secret-%d" % os.getpid())
        with open(secret, "w") as f:
            f.write("SELLER SECRET")
        temp = tempfile.mkdtemp(prefix="agent-test-")
        dispatch = Dispatch("tok-isolation-secret")
        agent = start_agent(dispatch, "tok-isolation-secret", TMPDIR=temp)
        try:
            self.assertTrue(dispatch.accept())
            self.assertEqual(dispatch.recv()["type"], "hello")

            def run(request_id, code):
                dispatch.send({"type": "execute", "id": request_id, "code": code})
                return dispatch.until_done(request_id)

            self.assertIn({"type": "stream", "id": "sum", "name": "stdout", "text": "2\n"}, run("sum", "print(1+1)"))
            for request_id, code, ename in [
                ("read home file", "open(%r).read()" % secret, "FileNotFoundError"),
                ("list home", "import os; os.listdir(%r)" % home, "FileNotFoundError"),
                ("write system", "open('/etc/velotrix-escape', 'w').write('x')", "OSError"),
                ("write usr", "open('/usr/velotrix-escape', 'w').write('x')", "OSError"),
                ("write home path", "open(%r, 'w').write('x')" % (secret + "-written"), "FileNotFoundError"),
            ]:
                with self.subTest(request_id):
                    messages = run(request_id, code)
                    self.assertEqual([m["ename"] for m in of_type(messages, "error")], [ename])
                    self.assertEqual(messages[-1]["status"], "error")
            # The agent's token and processes stay outside: no process the kernel can see carries it.
            seen = run("token", "import os\n"
                       "found = [p for p in os.listdir('/proc') if p.isdigit() and "
                       "b'isolation-secret' in open('/proc/%s/cmdline' % p, 'rb').read()]\n"
                       "print(found, 'isolation-secret' in str(os.environ))")
            self.assertIn({"type": "stream", "id": "token", "name": "stdout", "text": "[] False\n"}, seen)
            # The scratch folder is the one writable place that is not thrown away with the kernel.
            written = run("scratch", "import os\nopen('result.txt', 'w').write('ok')\nprint(os.getcwd())")
            self.assertIn({"type": "stream", "id": "scratch", "name": "stdout", "text": "/scratch\n"}, written)
            results = glob_results(temp)
            self.assertEqual(len(results), 1, results)
            with open(results[0]) as f:
                self.assertEqual(f.read(), "ok")

            dispatch.send({"type": "shutdown"})
            self.assertEqual(agent.wait(timeout=TIMEOUT_S), 0)
            self.assertFalse(os.path.exists(secret + "-written"))
            self.assertEqual(os.listdir(temp), [], "the scratch folder is removed with the agent")
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.communicate()
            dispatch.close()
            os.unlink(secret)
            shutil.rmtree(temp, ignore_errors=True)

    def test_kernel_reaches_nothing_of_the_hosts_network(self):
        # A listener of the test's own on the host's loopback and an abstract socket: the kernel
        # must reach neither. Nothing is sent beyond the loopback range: the private and link-local
        # rules are read, not tried.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.setblocking(False)
        port = listener.getsockname()[1]
        abstract_name = "\0velotrix-agent-test-%d" % os.getpid()
        abstract = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        abstract.bind(abstract_name)
        abstract.listen(8)
        abstract.setblocking(False)
        dispatch = Dispatch("tok-network")
        agent = start_agent(dispatch, "tok-network")
        try:
            self.assertTrue(dispatch.accept())
            self.assertEqual(dispatch.recv()["type"], "hello")

            def printed(request_id, code):
                dispatch.send({"type": "execute", "id": request_id, "code": code})
                messages = dispatch.until_done(request_id)
                self.assertEqual(messages[-1]["status"], "ok", messages)
                return "".join(m["text"] for m in of_type(messages, "stream"))

            reached = printed("connect", (
                "import socket\n"
                "def attempt(family, address):\n"
                "    s = socket.socket(family, socket.SOCK_STREAM)\n"
                "    s.settimeout(5)\n"
                "    try:\n"
                "        s.connect(address)\n"
                "        return 'connected'\n"
                "    except OSError as e:\n"
                "        return type(e).__name__\n"
                "    finally:\n"
                "        s.close()\n"
                "print(attempt(socket.AF_INET, ('127.0.0.1', %d)))\n"
                "print(attempt(socket.AF_INET, ('10.0.2.2', %d)))\n"
                "print(attempt(socket.AF_UNIX, %r))\n") % (port, port, abstract_name))
            self.assertNotIn("connected", reached)
            self.assertEqual(len(reached.splitlines()), 3, reached)
            for server in (listener, abstract):
                with self.assertRaises(BlockingIOError):
                    server.accept()

            ipv4 = printed("routes", "print(open('/proc/net/route').read())")
            refused = set()
            default_via = None
            for line in ipv4.splitlines()[1:]:
                fields = line.split()
                if len(fields) < 8:
                    continue
                destination = socket.inet_ntoa(struct.pack("<I", int(fields[1], 16)))
                mask = bin(int(fields[7], 16)).count("1")
                flags = int(fields[3], 16)
                if flags & 0x0200:  # RTF_REJECT
                    refused.add("%s/%d" % (destination, mask))
                if destination == "0.0.0.0" and mask == 0 and not flags & 0x0200:
                    default_via = socket.inet_ntoa(struct.pack("<I", int(fields[2], 16)))
            self.assertEqual(refused, {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                                       "169.254.0.0/16"}, ipv4)
            self.assertEqual(default_via, "10.0.2.2", ipv4)

            ipv6 = printed("routes6", "print(open('/proc/net/ipv6_route').read())")
            refused6, reachable6 = [], []
            for line in ipv6.splitlines():
                fields = line.split()
                if len(fields) < 10 or fields[9] == "lo" and not int(fields[8], 16) & 0x0200:
                    continue
                route = "%s/%d" % (fields[0], int(fields[1], 16))
                (refused6 if int(fields[8], 16) & 0x0200 else reachable6).append(route)
            self.assertTrue({"fc000000000000000000000000000000/7", "fe800000000000000000000000000000/10"} <= set(refused6),
                            ipv6)
            self.assertEqual(reachable6, [], "no IPv6 route leaves the namespace: " + ipv6)

            nested = printed("userns", "import subprocess\n"
                             "print(subprocess.run(['unshare', '--user', '--net', 'true']).returncode)")
            self.assertNotEqual(nested.strip(), "0", "the kernel may not make namespaces of its own")

            dispatch.send({"type": "shutdown"})
            self.assertEqual(agent.wait(timeout=TIMEOUT_S), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
            agent.communicate()
            dispatch.close()
            listener.close()
            abstract.close()

    def test_refuses_to_run_code_without_isolation(self):
        bin_dir = tempfile.mkdtemp(prefix="agent-test-bin-")
        try:
            fake = os.path.join(bin_dir, "bwrap")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n")
            os.chmod(fake, 0o755)
            cases = [("bubblewrap fails", bin_dir + ":/usr/bin:/bin", "No permissions to create a new namespace"),
                     ("no bubblewrap", bin_dir, "bubblewrap (bwrap), which is not installed"),
                     ("no slirp4netns", bin_dir, "slirp4netns, which is not installed")]
            for name, path, expected in cases:
                with self.subTest(name):
                    if name == "no bubblewrap":
                        os.unlink(fake)
                    if name == "no slirp4netns":
                        for tool in ("bwrap", "unshare", "nsenter"):
                            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
                    dispatch = Dispatch("t")
                    agent = start_agent(dispatch, "t", PATH=path)
                    try:
                        self.assertTrue(dispatch.accept())
                        refused = dispatch.recv()
                        self.assertEqual(refused["type"], "refused")
                        self.assertEqual(refused["session"], "nb-42")
                        self.assertIn(expected, refused["reason"])
                        self.assertEqual(agent.wait(timeout=TIMEOUT_S), 3)
                        _, err = agent.communicate()
                        self.assertIn(expected.encode(), err)
                    finally:
                        if agent.poll() is None:
                            agent.kill()
                            agent.communicate()
                        dispatch.close()
        finally:
            shutil.rmtree(bin_dir, ignore_errors=True)

    def test_gpu_device_nodes_are_passed_through(self):
        sys.path.insert(0, HERE)
        import seller_agent
        dev = tempfile.mkdtemp(prefix="agent-test-dev-")
        try:
            for name in ("nvidia0", "nvidiactl", "nvidia-uvm", "null", "sda"):
                open(os.path.join(dev, name), "w").close()
            os.mkdir(os.path.join(dev, "dri"))
            devices = seller_agent.gpu_devices(dev)
            self.assertEqual([os.path.basename(d) for d in devices], ["nvidia-uvm", "nvidia0", "nvidiactl", "dri"])
            argv = seller_agent.sandbox_argv("bwrap", "/s", "/c", [], devices, {"HOME": "/home/notebook"})
            for device in devices:
                i = argv.index(device)
                self.assertEqual(argv[i - 1:i + 2], ["--dev-bind", device, device])
            self.assertEqual(argv[-1], "--")
        finally:
            shutil.rmtree(dev, ignore_errors=True)

    def test_bad_arguments(self):
        result = subprocess.run([sys.executable, AGENT, "--session", "s"], capture_output=True, timeout=TIMEOUT_S)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
