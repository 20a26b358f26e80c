#!/usr/bin/env python3
"""Opens a local JupyterLab whose kernels run on a rented machine's notebook gateway.

Started by the desktop program as: buyer_launch.py --url <gateway URL> --token-stdin, with the
gateway token as the first line of its standard input. "--token <gateway token>" still works, but
shows the token to every local user (ps).
"""

import argparse
import os
import subprocess
import sys


def gateway_environment(url, token, base=None):
    # Jupyter Server reads its gateway client settings from these variables. Passing the token in
    # the environment keeps it out of the process list that every local user can read.
    env = dict(os.environ if base is None else base)
    env["JUPYTER_GATEWAY_URL"] = url.rstrip("/")
    env["JUPYTER_GATEWAY_AUTH_TOKEN"] = token
    return env


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Open JupyterLab on a rented GPU's notebook gateway.")
    parser.add_argument("--url", required=True, help="notebook gateway URL of the rented machine")
    token = parser.add_mutually_exclusive_group(required=True)
    token.add_argument("--token", help="gateway token (visible to every local user; prefer --token-stdin)")
    token.add_argument("--token-stdin", action="store_true", help="read the gateway token from standard input")
    args = parser.parse_args(argv)
    if args.token_stdin:
        args.token = sys.stdin.readline().rstrip("\r\n")
        if not args.token:
            parser.error("--token-stdin: no token on standard input")
    if not args.url.startswith(("https://", "http://")):
        parser.error("--url must be an http(s) URL")
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    command = [sys.executable, "-m", "jupyterlab", "--ServerApp.open_browser=True"]
    return subprocess.call(command, env=gateway_environment(args.url, args.token))


if __name__ == "__main__":
    sys.exit(main())
