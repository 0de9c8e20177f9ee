#!/usr/bin/env python3
"""Times forwarded calls of many bridges at once against one stand-in workspace.

    load.py BRIDGES CALLS --bridge PATH --standin PATH [--wakes]

Starts the stand-in on a fresh HOME, then BRIDGES bridges at once; each makes one untimed call,
then CALLS get_agent calls one after another (one thread per bridge writes a call and waits for its reply). Prints
one line of JSON: the calls answered, calls per second over the whole run, and the median and
99th percentile of a call's round trip in milliseconds. With --wakes every bridge runs under
`strace -c -e trace=poll,newfstatat` instead, and the line also says how many times the bridges
came out of their wait, and how many looks they made, per answer (strace slows them, so the
times of such a run are not figures).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

AGENT_ID = "agt-hs-deadlines"
KEY = "bench-load-key"


def fail(message):
    print(f"load: {message}", file=sys.stderr)
    sys.exit(1)


def call_line(number):
    return (json.dumps({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                        "params": {"name": "get_agent", "arguments": {"agentId": AGENT_ID}}},
                       separators=(",", ":")) + "\n").encode()


def strace_counts(path):
    counts = {}
    with open(path) as summary:
        for line in summary:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                counts[parts[-1]] = int(parts[3])
    return counts


def main():
    args = sys.argv[1:]
    if len(args) < 6:
        fail(__doc__)
    bridges, calls = int(args[0]), int(args[1])
    bridge = args[args.index("--bridge") + 1]
    standin = args[args.index("--standin") + 1]
    wakes = "--wakes" in args
    home = tempfile.mkdtemp(prefix="lanternfold-load-")
    env = {"HOME": home, "LANTERNFOLD_KEY": KEY, "PATH": os.environ.get("PATH", "")}
    workspace = subprocess.Popen([standin, "--home", home], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, env=env)
    try:
        if not workspace.stdout.readline().startswith(b"ready"):
            fail("the stand-in did not become ready")
        latencies = []
        problems = []
        lock = threading.Lock()
        traces = [os.path.join(home, f"strace-{i}.txt") for i in range(bridges)]

        def drive(index):
            command = [bridge]
            if wakes:
                command = ["strace", "-c", "-e", "trace=poll,newfstatat", "-o", traces[index],
                           bridge]
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       env=env)
            own = []
            # One untimed call first: a fresh mailbox has no outbox to watch before its first
            # answer, and that first wait is a pause, not a wake-up.
            process.stdin.write(call_line(0))
            process.stdin.flush()
            process.stdout.readline()
            for number in range(1, calls + 1):
                started = time.perf_counter()
                process.stdin.write(call_line(number))
                process.stdin.flush()
                line = process.stdout.readline()
                own.append((time.perf_counter() - started) * 1000)
                reply = json.loads(line) if line else {}
                if reply.get("id") != number or reply.get("result", {}).get("isError") is not False:
                    with lock:
                        problems.append(line[:300])
                    break
            process.stdin.close()
            process.wait()
            with lock:
                latencies.extend(own)

        threads = [threading.Thread(target=drive, args=(i,)) for i in range(bridges)]
        started = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        seconds = time.perf_counter() - started
        if problems:
            fail(f"{len(problems)} calls went wrong, the first: {problems[0]!r}")
        latencies.sort()
        result = {
            "bridges": bridges,
            "calls": len(latencies),
            "calls_per_second": round(len(latencies) / seconds, 1),
            "p50_ms": round(latencies[(len(latencies) - 1) // 2], 3),
            "p99_ms": round(latencies[int(0.99 * (len(latencies) - 1))], 3),
        }
        if wakes:
            polls = looks = 0
            for trace in traces:
                counts = strace_counts(trace)
                polls += counts.get("poll", 0)
                looks += counts.get("newfstatat", 0)
            result["wakes_per_answer"] = round(polls / len(latencies), 2)
            result["status_calls_per_answer"] = round(looks / len(latencies), 1)
        print(json.dumps(result))
    finally:
        workspace.terminate()
        workspace.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
