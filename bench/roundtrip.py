#!/usr/bin/env python3
"""Times request-reply round trips with one stdio server, one request at a time.

    roundtrip.py ping COUNT -- COMMAND...      one ping after another
    roundtrip.py forward COUNT -- COMMAND...   initialize, then get_agent calls that the
                                               server forwards (LANTERNFOLD_KEY and HOME come
                                               from the environment)
    roundtrip.py forward-per-request COUNT -- ...   the same calls on MCP 2026-07-28: no
                                               initialize, the revision in each call's _meta

Prints two numbers: the median and the 99th percentile of COUNT timed round trips, in
microseconds. A round trip runs from just before the request is written to the pipe until its
reply line has been read. A few untimed trips go first, so that first-use costs (page faults,
the outbox folder's creation) stay out of the figures. Every reply is checked afterwards; a
wrong one ends the run with a message and exit status 1.
"""

import json
import math
import subprocess
import sys
import time

WARM_UP = {"ping": 200, "forward": 10, "forward-per-request": 10}
AGENT_ID = "agt-hs-deadlines"  # an agent of tools/sample-workspace.json
PER_REQUEST_META = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": {"name": "bench-roundtrip", "version": "1.0"},
}


def fail(message):
    print(f"roundtrip: {message}", file=sys.stderr)
    sys.exit(1)


def request(mode, number):
    if mode == "ping":
        message = {"jsonrpc": "2.0", "id": number, "method": "ping"}
    else:
        message = {
            "jsonrpc": "2.0",
            "id": number,
            "method": "tools/call",
            "params": {"name": "get_agent", "arguments": {"agentId": AGENT_ID}},
        }
        if mode == "forward-per-request":
            message["params"]["_meta"] = PER_REQUEST_META
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


def check(mode, line):
    try:
        reply = json.loads(line)
    except ValueError:
        fail(f"not a JSON reply: {line[:200]!r}")
    result = reply.get("result") if isinstance(reply, dict) else None
    if not isinstance(result, dict):
        fail(f"not a result: {line[:200]!r}")
    if mode != "ping" and result.get("isError") is not False:
        fail(f"the forwarded call failed: {line[:300]!r}")
    if mode == "forward-per-request" and result.get("resultType") != "complete":
        fail(f"not a 2026-07-28 result: {line[:300]!r}")


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in WARM_UP or sys.argv[3] != "--":
        fail("usage: roundtrip.py ping|forward|forward-per-request COUNT -- COMMAND...")
    mode, count, command = sys.argv[1], int(sys.argv[2]), sys.argv[4:]
    server = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    send, receive = server.stdin, server.stdout

    if mode == "forward":
        send.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":'
                   b'{"protocolVersion":"2025-11-25","capabilities":{},'
                   b'"clientInfo":{"name":"bench-roundtrip","version":"1.0"}}}\n')
        send.flush()
        if not receive.readline():
            fail("the server ended before answering initialize")

    lines = [request(mode, number) for number in range(1, WARM_UP[mode] + count + 1)]
    replies = []
    trips = []
    clock = time.perf_counter_ns
    for index, line in enumerate(lines):
        started = clock()
        send.write(line)
        send.flush()
        reply = receive.readline()
        ended = clock()
        if not reply:
            fail("the server ended early")
        replies.append(reply)
        if index >= WARM_UP[mode]:
            trips.append(ended - started)

    send.close()
    server.wait()
    for reply in replies:
        check(mode, reply)

    trips.sort()
    median = trips[len(trips) // 2]
    p99 = trips[math.ceil(0.99 * len(trips)) - 1]
    print(f"{median / 1000:.1f} {p99 / 1000:.1f}")


if __name__ == "__main__":
    main()
