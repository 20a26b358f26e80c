#!/usr/bin/env python3
"""Velotrix kernel agent: shares this machine's GPU with one buyer notebook session.

Started by the desktop program (launch_kernel_cmd) as

    python3 seller_agent.py --session <id> --ws <dispatch WebSocket URL> --token-stdin

(the bearer token the first line of standard input)

with its output streams discarded. It connects to the dispatch WebSocket, runs the code it is
sent in a local Jupyter kernel ("python3" kernelspec, started once) and streams the outputs back.

Connection: the token travels only in the handshake header "Authorization: Bearer <token>"
(never in the URL, never printed); "X-Velotrix-Session: <id>" names the session.

Messages are JSON objects in text frames, each with a "type".

dispatch -> agent
    {"type": "execute", "id": <request id>, "code": <source>}   queued, run one at a time in order
    {"type": "interrupt"}                                     interrupts the running execution
    {"type": "ping"}                                          answered with {"type": "pong"}
    {"type": "shutdown"}                                      drops queued work, stops the kernel, exits 0

agent -> dispatch
    {"type": "hello", "session": <id>, "kernel": "python3"}   once the kernel is ready
    {"type": "stream", "id": <request id>, "name": "stdout" | "stderr", "text": <text>}
    {"type": "display", "id": <request id>, "data": {<mime type>: <value>}, "executionCount": <n> | null}
    {"type": "error", "id": <request id>, "ename": <name>, "evalue": <value>, "traceback": [<line>, ...]}
    {"type": "done", "id": <request id>, "status": "ok" | "error" | "aborted", "executionCount": <n> | null}
    {"type": "pong"}

    {"type": "refused", "session": <id>, "reason": <text>}     the kernel cannot be isolated; the agent exits 3

Every execute gets exactly one "done", after all of its outputs. A kernel that dies mid-run is
restarted; its request ends with an "error" named "KernelDied". When the socket closes the agent
stops its kernel and exits 0; a refused or failed connection exits 1; bad arguments exit 2.

Isolation: the code is a stranger's, so the kernel never runs with the seller's files or network
in reach. It runs under bubblewrap (Debian package bubblewrap) in namespaces of its own: the system
(/usr, /etc, /opt and the Python installation) read-only, an empty private home
(HOME=/home/notebook) and a private /tmp that vanish with it, one scratch folder at /scratch (its
working directory, a fresh folder under the system's temporary folder, removed when the agent
ends), the GPU device nodes (/dev/nvidia*, /dev/dri, /dev/kfd) when present, no further user
namespaces, and a clean environment. Nothing of the seller's home is visible, apart from Python
packages installed with pip --user, which appear read-only under the private home.

Network: the kernel gets a network namespace of its own (made once per agent and shared by kernel
restarts), connected to the internet through slirp4netns (Debian package slirp4netns) with the
host's loopback switched off. Inside it, routes refuse the private ranges 10/8, 172.16/12,
192.168/16 and 100.64/10, link-local 169.254/16 (the cloud metadata address with it), and their
IPv6 counterparts fc00::/7 and fe80::/10; IPv6 is off on the slirp interface, so no IPv6 leaves at
all. Only slirp's own virtual network 10.0.2.0/24 stays on its link: its DNS forwarder at 10.0.2.3
(the kernel's /etc/resolv.conf) and its gateway, which cannot reach the host. Abstract sockets (the
X server's among them) belong to a network namespace, so none of the host's is reachable. The agent
talks to the kernel over Unix sockets in the kernel's connection folder, not over TCP. Interrupts
travel as messages on the control channel, since signals do not cross into the sandbox. Where no
sandbox can be set up (no bubblewrap or slirp4netns, user namespaces disabled, another system than
Linux) the agent sends "refused" with the reason, writes it to its standard error and exits 3
without starting a kernel.

The token: the old form "--token <token>" still works but shows the token to every local user
(ps); the desktop program passes "--token-stdin" and writes the token as the first line of the
agent's standard input instead, or VELOTRIX_AGENT_TOKEN may carry it.
"""

import argparse
import glob
import json
import os
import queue
import select
import shutil
import site
import socket
import struct
import subprocess
import sys
import tempfile
import threading

KERNEL_NAME = "python3"
STARTUP_TIMEOUT_S = 120
POLL_S = 1.0
REFUSED_EXIT = 3

SANDBOX_HOME = "/home/notebook"
SANDBOX_SCRATCH = "/scratch"
# Routes refused inside the kernel's network namespace: (family, destination, prefix length).
PROHIBITED_ROUTES = ((socket.AF_INET, "10.0.0.0", 8), (socket.AF_INET, "172.16.0.0", 12),
                     (socket.AF_INET, "192.168.0.0", 16), (socket.AF_INET, "100.64.0.0", 10),
                     (socket.AF_INET, "169.254.0.0", 16), (socket.AF_INET6, "fc00::", 7),
                     (socket.AF_INET6, "fe80::", 10))
SLIRP_DNS = "10.0.2.3"
SLIRP_INTERFACE = "tap0"
NETWORK_SETUP_TIMEOUT_S = 30
SYSTEM_DIRS = ("/usr", "/etc", "/opt")
MERGED_USR_LINKS = ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32")
GPU_DEVICE_PATTERNS = ("nvidia*", "dri", "kfd")
# The kernel's whole environment: nothing of the agent's (its token, the seller's keys and agents).
PASSED_ENVIRONMENT = ("LANG", "LC_ALL", "LC_CTYPE", "TZ", "CUDA_VISIBLE_DEVICES", "NVIDIA_VISIBLE_DEVICES",
                      "NVIDIA_DRIVER_CAPABILITIES", "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES",
                      "KMP_DUPLICATE_LIB_OK", "PYDEVD_DISABLE_FILE_VALIDATION")


class IsolationError(Exception):
    """The kernel cannot be isolated; the text says why."""


def inside(path, folder):
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def gpu_devices(dev="/dev"):
    found = []
    for pattern in GPU_DEVICE_PATTERNS:
        found.extend(sorted(glob.glob(os.path.join(dev, pattern))))
    return found


def python_binds(home):
    """Read-only folders the interpreter needs beyond the system: its installation when it lies
    elsewhere (a virtual environment, pyenv, conda), and the user's pip --user packages."""
    binds = []
    for prefix in sorted({os.path.realpath(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix)}):
        if any(inside(prefix, d) for d in SYSTEM_DIRS):
            continue
        if home and inside(home, prefix):
            raise IsolationError("the Python installation at %s contains the home folder" % prefix)
        binds.append((prefix, prefix))
    user_site = site.getusersitepackages() if home else None
    if user_site and os.path.isdir(user_site) and inside(user_site, home):
        binds.append((user_site, SANDBOX_HOME + user_site[len(os.path.realpath(home)):]))
    return binds


def sandbox_argv(bwrap, scratch, connection_dir, python_folders, devices, environment, network=None):
    """The command prefix of one kernel, up to the "--" before the kernel's own command. With a
    Network, bubblewrap starts inside its namespace and shares that one; without, the kernel gets an
    empty network namespace of its own (loopback only)."""
    argv = network.enter() if network else []
    argv += [bwrap, "--unshare-all", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session",
             "--cap-drop", "ALL", "--hostname", "notebook"]
    if network:
        argv.append("--share-net")
    for folder in SYSTEM_DIRS:
        argv += ["--ro-bind-try", folder, folder]
    for link in MERGED_USR_LINKS:
        if os.path.islink(link):
            argv += ["--symlink", os.readlink(link), link]
        elif os.path.isdir(link):
            argv += ["--ro-bind", link, link]
    argv += ["--ro-bind-try", "/sys", "/sys", "--proc", "/proc", "--dev", "/dev"]
    for device in devices:
        argv += ["--dev-bind", device, device]
    argv += ["--tmpfs", "/tmp", "--tmpfs", "/home", "--dir", SANDBOX_HOME, "--tmpfs", "/run"]
    if network:
        for target in resolv_conf_targets():
            argv += ["--ro-bind", network.resolv_conf, target]
    for source, target in python_folders:
        argv += ["--ro-bind", source, target]
    # The kernel's sockets and connection file live in this folder, at the same path on both sides.
    argv += ["--bind", scratch, SANDBOX_SCRATCH, "--bind", connection_dir, connection_dir,
             "--chdir", SANDBOX_SCRATCH, "--clearenv"]
    for name, value in sorted(environment.items()):
        argv += ["--setenv", name, value]
    argv.append("--")
    return argv


def resolv_conf_targets(path="/etc/resolv.conf"):
    """Where the kernel's resolver configuration must appear: /etc/resolv.conf, or where it links to
    (often below /run, which is the sandbox's own)."""
    targets = [path]
    if os.path.islink(path):
        real = os.path.realpath(path)
        if not any(inside(real, d) for d in SYSTEM_DIRS):
            targets = [real]
    return targets


def _netlink_route(family, destination, prefix):
    """An RTM_NEWROUTE request for a "prohibit" route to destination/prefix in the main table."""
    address = socket.inet_pton(family, destination)
    # rtmsg: family, dst_len, src_len, tos, table (main), protocol (static), scope (universe), type (prohibit)
    body = struct.pack("BBBBBBBBI", family, prefix, 0, 0, 254, 4, 0, 8, 0)
    attribute = struct.pack("HH", 4 + len(address), 1) + address  # RTA_DST
    attribute += b"\0" * (-len(attribute) % 4)
    payload = body + attribute
    # nlmsghdr: RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE
    return struct.pack("IHHII", 16 + len(payload), 24, 0x1 | 0x4 | 0x200 | 0x400, 1, 0) + payload


def prohibit_routes(routes=PROHIBITED_ROUTES):
    """Adds the refusing routes in the calling process's network namespace (needs CAP_NET_ADMIN there)."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0) as nl:  # NETLINK_ROUTE
        for family, destination, prefix in routes:
            nl.send(_netlink_route(family, destination, prefix))
            answer = nl.recv(65536)
            kind = struct.unpack_from("H", answer, 4)[0]
            error = struct.unpack_from("i", answer, 16)[0] if kind == 2 else 0
            if error:
                raise OSError(-error, "route %s/%d: %s" % (destination, prefix, os.strerror(-error)))


# Runs as root of a fresh user and network namespace: says it is there, waits for slirp4netns to
# bring the interface up, refuses the local ranges, switches IPv6 off on the interface, answers, and
# then holds the namespace until the agent closes its standard input.
HOLDER = """
import sys
sys.path.insert(0, sys.argv[1])
import seller_agent
print("up", flush=True)
if sys.stdin.readline().strip() == "configure":
    try:
        with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % seller_agent.SLIRP_INTERFACE, "w") as f:
            f.write("1")
        seller_agent.prohibit_routes()
        print("ready", flush=True)
    except OSError as exc:
        print("failed " + str(exc), flush=True)
sys.stdin.read()
"""


class Network:
    """The kernel's network namespace: held by a small process of the agent's, connected outwards by
    slirp4netns; both end with the agent (their pipes close)."""

    def __init__(self, private):
        self.holder = None
        self.slirp = None
        self.exit_write = None
        unshare, nsenter, slirp = (shutil.which(n) for n in ("unshare", "nsenter", "slirp4netns"))
        if not slirp:
            raise IsolationError("the kernel's network needs slirp4netns, which is not installed")
        if not unshare or not nsenter:
            raise IsolationError("the kernel's network needs unshare and nsenter (util-linux)")
        self.nsenter = nsenter
        self.resolv_conf = os.path.join(private, "resolv.conf")
        with open(self.resolv_conf, "w") as f:
            f.write("nameserver %s\n" % SLIRP_DNS)
        try:
            self._start(unshare, slirp)
        except BaseException:
            self.close()
            raise

    def _start(self, unshare, slirp):
        self.holder = subprocess.Popen(
            [unshare, "--user", "--map-root-user", "--net", "--", sys.executable, "-c", HOLDER,
             os.path.dirname(os.path.abspath(__file__))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if self._line(self.holder) != "up":
            raise IsolationError("the kernel's network namespace could not be made: " + self._holder_error())
        ready_read, ready_write = os.pipe()
        exit_read, self.exit_write = os.pipe()
        proc = "/proc/%d/ns/" % self.holder.pid
        try:
            self.slirp = subprocess.Popen(
                [slirp, "--configure", "--mtu=65520", "--disable-host-loopback", "--enable-sandbox",
                 "--enable-seccomp", "--ready-fd=%d" % ready_write, "--exit-fd=%d" % exit_read,
                 "--userns-path=" + proc + "user", "--netns-type=path", proc + "net", SLIRP_INTERFACE],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                pass_fds=(ready_write, exit_read))
        finally:
            os.close(ready_write)
            os.close(exit_read)
        with os.fdopen(ready_read, "rb") as ready:
            if not select.select([ready], [], [], NETWORK_SETUP_TIMEOUT_S)[0] or not ready.read(1):
                if self.slirp.poll() is None:
                    self.slirp.kill()
                err = self.slirp.stderr.read().decode("utf-8", "replace").strip().splitlines()
                raise IsolationError("slirp4netns did not connect the kernel's network: " +
                                     (err[-1] if err else "it ended"))
        self.holder.stdin.write("configure\n")
        self.holder.stdin.flush()
        answer = self._line(self.holder)
        if answer != "ready":
            raise IsolationError("the kernel's network could not be fenced: " + (answer or self._holder_error()))

    def _line(self, process):
        if not select.select([process.stdout], [], [], NETWORK_SETUP_TIMEOUT_S)[0]:
            return ""
        return process.stdout.readline().strip()

    def _holder_error(self):
        try:
            self.holder.stdin.close()
        except OSError:
            pass
        lines = self.holder.stderr.read().strip().splitlines()
        return lines[-1] if lines else "unshare ended"

    def enter(self):
        """The prefix that starts a program inside the namespace (as the user who made it)."""
        return [self.nsenter, "--target", str(self.holder.pid), "--user", "--net", "--preserve-credentials", "--"]

    def close(self):
        if self.exit_write is not None:
            os.close(self.exit_write)
            self.exit_write = None
        for process in (self.slirp, self.holder):
            if process is None:
                continue
            try:
                if process.stdin:
                    process.stdin.close()
            except OSError:
                pass
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def kernel_environment(python_folders):
    env = {name: os.environ[name] for name in PASSED_ENVIRONMENT if name in os.environ}
    path = ["/usr/local/bin", "/usr/bin", "/bin"]
    interpreter_dir = os.path.dirname(os.path.realpath(sys.executable))
    if interpreter_dir not in path:
        path.insert(0, interpreter_dir)
    env.update(HOME=SANDBOX_HOME, PATH=":".join(path), TMPDIR="/tmp", SHELL="/bin/sh")
    return env


class Sandbox:
    """The scratch folder, the network and the bubblewrap prefix of every kernel start (restarts
    included)."""

    def __init__(self):
        if not sys.platform.startswith("linux"):
            raise IsolationError("kernel isolation needs Linux with bubblewrap; this is " + sys.platform)
        self.bwrap = shutil.which("bwrap")
        if not self.bwrap:
            raise IsolationError("kernel isolation needs bubblewrap (bwrap), which is not installed")
        home = os.environ.get("HOME") or os.path.expanduser("~")
        self.python_folders = python_binds(home)
        self.network = None
        self.private = tempfile.mkdtemp(prefix="velotrix-kernel-")
        try:
            self.scratch = os.path.join(self.private, "scratch")
            os.mkdir(self.scratch, 0o700)
            self.connection_dir = os.path.join(self.private, "connection")
            os.mkdir(self.connection_dir, 0o700)
            self.connection_file = os.path.join(self.connection_dir, "kernel.json")
            self.environment = kernel_environment(self.python_folders)
            self.network = Network(self.private)
        except BaseException:
            self.remove()
            raise

    def prefix(self):
        return sandbox_argv(self.bwrap, self.scratch, self.connection_dir, self.python_folders, gpu_devices(),
                            self.environment, self.network)

    def check(self):
        """Starts the interpreter in an empty sandbox once: a system without user namespaces, or a
        Python that cannot run there, is found before any stranger's code is."""
        try:
            result = subprocess.run(self.prefix() + [sys.executable, "-c", "import ipykernel"],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=STARTUP_TIMEOUT_S)
        except (OSError, subprocess.TimeoutExpired) as exc:
            raise IsolationError("the kernel sandbox could not be set up: " + str(exc))
        if result.returncode != 0:
            lines = result.stderr.decode("utf-8", "replace").strip().splitlines()
            raise IsolationError("the kernel sandbox could not be set up: " + (lines[-1] if lines else
                                 "bubblewrap exited with status %d" % result.returncode))

    def remove(self):
        if self.network:
            self.network.close()
            self.network = None
        shutil.rmtree(self.private, ignore_errors=True)


def start_sandboxed_kernel(sandbox):
    from jupyter_client.manager import KernelManager

    class SandboxedKernelManager(KernelManager):
        def format_kernel_cmd(self, extra_arguments=None):
            return sandbox.prefix() + super().format_kernel_cmd(extra_arguments)

    # Unix sockets in the connection folder: the kernel's network namespace is not the agent's.
    km = SandboxedKernelManager(kernel_name=KERNEL_NAME, transport="ipc",
                                ip=os.path.join(sandbox.connection_dir, "kernel"))
    km.connection_file = sandbox.connection_file
    # Signals sent to bubblewrap do not reach the kernel inside: interrupt through the control channel.
    km.kernel_spec.interrupt_mode = "message"
    km.start_kernel()
    kc = km.client()
    kc.start_channels()
    try:
        kc.wait_for_ready(timeout=STARTUP_TIMEOUT_S)
    except RuntimeError:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        raise
    return km, kc


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Velotrix notebook kernel agent")
    parser.add_argument("--session", required=True)
    parser.add_argument("--ws", required=True)
    token = parser.add_mutually_exclusive_group()
    # A command line is visible to every local user; kept for callers that still pass it.
    token.add_argument("--token")
    token.add_argument("--token-stdin", action="store_true", help="read the token from the first line of stdin")
    args = parser.parse_args(argv)
    if args.token_stdin:
        args.token = sys.stdin.readline().rstrip("\r\n")
    elif args.token is None:
        args.token = os.environ.pop("VELOTRIX_AGENT_TOKEN", None)
    if not args.token:
        parser.error("a token is needed: --token-stdin, VELOTRIX_AGENT_TOKEN or --token")
    return args


class Agent:
    def __init__(self, ws, kernel_manager, kernel_client, session):
        self.ws = ws
        self.km = kernel_manager
        self.kc = kernel_client
        self.session = session
        self.send_lock = threading.Lock()
        self.work = queue.Queue()
        self.stopping = threading.Event()

    def send(self, message):
        with self.send_lock:
            self.ws.send(json.dumps(message))

    # Reader thread: control messages act at once, executions wait their turn on the queue.
    def read_loop(self):
        try:
            while not self.stopping.is_set():
                raw = self.ws.recv()
                if not raw:
                    break
                try:
                    message = json.loads(raw)
                except ValueError:
                    continue
                if not isinstance(message, dict):
                    continue
                kind = message.get("type")
                if kind == "execute" and isinstance(message.get("code"), str):
                    self.work.put((message.get("id"), message["code"]))
                elif kind == "interrupt":
                    self.km.interrupt_kernel()
                elif kind == "ping":
                    self.send({"type": "pong"})
                elif kind == "shutdown":
                    break
        except Exception:  # closed socket or network failure: both end the session
            pass
        if not self.stopping.is_set():
            self.stopping.set()
            try:
                self.km.interrupt_kernel()
            except Exception:
                pass
        self.work.put(None)

    def run(self):
        self.send({"type": "hello", "session": self.session, "kernel": KERNEL_NAME})
        reader = threading.Thread(target=self.read_loop, daemon=True)
        reader.start()
        while True:
            item = self.work.get()
            if item is None or self.stopping.is_set():
                break
            self.execute(*item)

    def execute(self, request_id, code):
        msg_id = self.kc.execute(code, allow_stdin=False, stop_on_error=False)
        count = None
        while True:
            try:
                msg = self.kc.get_iopub_msg(timeout=POLL_S)
            except queue.Empty:
                if not self.km.is_alive():
                    self.kernel_died(request_id)
                    return
                continue
            if msg.get("parent_header", {}).get("msg_id") != msg_id:
                continue
            kind = msg["msg_type"]
            content = msg["content"]
            if kind == "stream":
                self.send({"type": "stream", "id": request_id, "name": content["name"], "text": content["text"]})
            elif kind in ("execute_result", "display_data"):
                count = content.get("execution_count", count)
                self.send({"type": "display", "id": request_id, "data": content.get("data", {}),
                           "executionCount": content.get("execution_count")})
            elif kind == "error":
                self.send({"type": "error", "id": request_id, "ename": content.get("ename", ""),
                           "evalue": content.get("evalue", ""), "traceback": content.get("traceback", [])})
            elif kind == "status" and content.get("execution_state") == "idle":
                break
        status = "error"
        while True:
            try:
                reply = self.kc.get_shell_msg(timeout=POLL_S)
            except queue.Empty:
                if not self.km.is_alive():
                    break
                continue
            if reply.get("parent_header", {}).get("msg_id") == msg_id:
                status = reply["content"].get("status", "error")
                count = reply["content"].get("execution_count", count)
                break
        self.send({"type": "done", "id": request_id, "status": status, "executionCount": count})

    def kernel_died(self, request_id):
        self.send({"type": "error", "id": request_id, "ename": "KernelDied",
                   "evalue": "the kernel stopped and was restarted", "traceback": []})
        self.send({"type": "done", "id": request_id, "status": "error", "executionCount": None})
        self.km.restart_kernel(now=True)
        self.kc.wait_for_ready(timeout=STARTUP_TIMEOUT_S)


def refuse(ws, session, reason):
    print("seller agent: " + reason, file=sys.stderr)
    try:
        ws.send(json.dumps({"type": "refused", "session": session, "reason": reason}))
        ws.close()
    except Exception:
        pass
    return REFUSED_EXIT


def main(argv):
    args = parse_args(argv)
    import websocket

    try:
        ws = websocket.create_connection(
            args.ws,
            header=["Authorization: Bearer " + args.token, "X-Velotrix-Session: " + args.session],
            timeout=30,
        )
    except Exception as exc:
        # The exception text describes the answer, never the request headers.
        print("seller agent: could not connect to the dispatch: " + type(exc).__name__, file=sys.stderr)
        return 1
    ws.settimeout(None)

    sandbox = None
    try:
        sandbox = Sandbox()
        sandbox.check()
    except (IsolationError, OSError) as exc:
        if sandbox:
            sandbox.remove()
        return refuse(ws, args.session, str(exc))

    try:
        km, kc = start_sandboxed_kernel(sandbox)
    except Exception as exc:
        sandbox.remove()
        return refuse(ws, args.session, "the kernel did not start in its sandbox: " + type(exc).__name__)
    try:
        Agent(ws, km, kc, args.session).run()
    except Exception as exc:
        print("seller agent: " + type(exc).__name__, file=sys.stderr)
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        sandbox.remove()
        try:
            ws.close()
        except Exception:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
