#!/usr/bin/env python3
"""Velotrix kernel agent: shares this machine's GPU with one buyer notebook session.

Started by the desktop program (launch_kernel_cmd) as

    python3 seller_agent.py --session <id> --ws <dispatch WebSocket URL> --token <bearer token>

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

Every execute gets exactly one "done", after all of its outputs. A kernel that dies mid-run is
restarted; its request ends with an "error" named "KernelDied". When the socket closes the agent
stops its kernel and exits 0; a refused or failed connection exits 1; bad arguments exit 2.
"""

import argparse
import json
import queue
import sys
import threading

KERNEL_NAME = "python3"
STARTUP_TIMEOUT_S = 120
POLL_S = 1.0


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Velotrix notebook kernel agent")
    parser.add_argument("--session", required=True)
    parser.add_argument("--ws", required=True)
    parser.add_argument("--token", required=True)
    return parser.parse_args(argv)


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


def main(argv):
    args = parse_args(argv)
    import websocket
    from jupyter_client.manager import start_new_kernel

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

    km, kc = start_new_kernel(kernel_name=KERNEL_NAME, startup_timeout=STARTUP_TIMEOUT_S)
    try:
        Agent(ws, km, kc, args.session).run()
    except Exception as exc:
        print("seller agent: " + type(exc).__name__, file=sys.stderr)
    finally:
        kc.stop_channels()
        km.shutdown_kernel(now=True)
        try:
            ws.close()
        except Exception:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
