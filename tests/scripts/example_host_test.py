#!/usr/bin/env python3
"""Runs examples/lark_host.py against a real listener in a private vask home and checks what
it reports: a long message joined from its parts and decoded byte for byte, a ping answered,
an alarm, and the end of the run when the listener is stopped.

    example_host_test.py <lark_host.py> <lark command...>
"""
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

LIMIT = 60  # seconds for any one step: wine starts each process slowly


def fail(message):
    sys.stderr.write("FAIL: " + message + "\n")
    sys.exit(1)


def eventually(predicate, what):
    until = time.monotonic() + LIMIT
    while time.monotonic() < until:
        if predicate():
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def main(host, lark):
    with tempfile.TemporaryDirectory(prefix="lark-example-host-") as root:
        home = os.path.join(root, "home")
        os.mkdir(home, 0o700)
        profile = os.path.join(root, "profile")
        os.mkdir(profile)
        # HOME moves, but wine's prefix (kept below HOME) stays where it was: a fresh one
        # would take seconds to make.
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
        env = dict(os.environ, VASK_HOME=home, HOME=profile, USERPROFILE=profile, WINEPREFIX=prefix)
        env.pop("NO_COLOR", None)
        env.pop("VASK_TRACE", None)

        def run(*args):
            # Output through files, not pipes: a wineserver that such a run starts inherits its
            # standard handles and holds a pipe open for as long as it lives.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                code = subprocess.run(lark + list(args), env=env, cwd=root, stdout=out, stderr=err).returncode
                out.seek(0)
                err.seek(0)
                return subprocess.CompletedProcess(args, code, out.read().decode(), err.read().decode())

        # Under wine, the first start brings up the wineserver; the host's listener must not be
        # the one that does, or its output pipe stays open after it has ended.
        run("--version")
        started = subprocess.Popen([sys.executable, host, "demo", "--"] + lark, env=env, cwd=root,
                                   stdout=subprocess.PIPE, text=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in started.stdout], daemon=True).start()

        def next_report():
            try:
                line = lines.get(timeout=LIMIT)
            except queue.Empty:
                fail("no report from the host")
            return json.loads(line)

        try:
            def registered():
                if started.poll() is not None:
                    fail(f"the host ended with status {started.returncode} before its listener was up")
                return run("status", "demo").returncode == 0
            eventually(registered, "the listener to register")

            # Long enough for several parts, with every escaped character, text that looks like
            # an escape, multi-byte characters at every offset and raw control characters.
            body = "".join(f"{i}: a<b>&c\"d' &lt; <br> \u00e9\u20ac\U0001F600 \r\x1b[31m\x07\x7f\n"
                           for i in range(40)) + "end"
            sent = run("send", "--from", "peer", "demo", body + "\n\n")
            if sent.returncode != 0:
                fail("send: " + sent.stderr)
            report = next_report()
            if report != {"type": "msg", "from": "peer", "body": body}:
                fail("long message came back as " + repr(report))

            run("send", "--from", "peer", "demo", "ping")
            if next_report() != {"type": "msg", "from": "peer", "body": "ping"}:
                fail("ping not reported")

            def pong_queued():
                listed = run("queue", "peer", "--json")
                return listed.returncode == 0 and any(
                    m["from"] == "demo" and m["body"] == "pong" for m in json.loads(listed.stdout))
            eventually(pong_queued, "the host's pong in peer's queue")

            alarm = run("alarm", "-q", "demo", "+1s", "wake <up>")
            if alarm.returncode != 0:
                fail("alarm: " + alarm.stderr)
            report = next_report()
            stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d"
            if report.get("type") != "alarm" or report.get("body") != "wake <up>" or \
                    not re.fullmatch(stamp, report.get("target-time", "")) or \
                    not re.fullmatch(stamp, report.get("current-time", "")):
                fail("alarm came back as " + repr(report))

            stopped = run("stop", "demo")
            if stopped.returncode != 0:
                fail("stop: " + stopped.stderr)
            if started.wait(timeout=LIMIT) != 0:
                fail("the host did not end with the listener's status 0")
        finally:
            if started.poll() is None:
                started.kill()
                started.wait()
                run("stop", "demo")
    print("example host: ok")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        fail(__doc__)
    main(os.path.abspath(sys.argv[1]), sys.argv[2:])
