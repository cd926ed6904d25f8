#!/usr/bin/env python3
"""A scripted stand-in for `codex app-server --listen stdio://`, for the cases the real one won't
produce on demand (approvals, errors, crashes, floods).

The script is a JSON list of steps in the file named by FAKE_CODEX_SCRIPT; every line read from
standard input is appended to the file named by FAKE_CODEX_RECEIVED. Steps:

  {"expect": "<method>"}        read the next line: it must be a request or notification of
                                that method (the request is remembered for "reply")
  {"expect_answer": <id>}       read the next line: it must answer our request <id>
  {"reply": <result>}           answer the remembered request with <result>
  {"reply_error": {"code": c, "message": m}}
  {"send": <message>}           write one message, compact
  {"raw": "<text>"}             write the text and a line feed as they are
  {"repeat": n, "send": <message>}  write the message n times ("$i" in strings becomes the count)
  {"line_of": n}                write a line of n bytes
  {"touch": "<path>"}           create a file (a signal to the test)
  {"pidfile": "<path>"}         write "<pid> <process group>"
  {"spawn": [argv...]}          start a child in our process group
  {"exit": code}                exit at once
  {"hang": true}                wait until killed
After the last step it reads standard input to its end and exits 0, as the real server does.
A line that does not match what a step expects ends the fake with status 3 and a message on
standard error.
"""
import json
import os
import subprocess
import sys
import time

script = json.load(open(os.environ["FAKE_CODEX_SCRIPT"]))
received = open(os.environ["FAKE_CODEX_RECEIVED"], "a", buffering=1)
last_request = None


def write(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def send(msg):
    write(json.dumps(msg, separators=(",", ":")))


def next_line():
    line = sys.stdin.readline()
    if not line:
        die("stdin closed")
    received.write(line)
    return json.loads(line)


def die(why):
    sys.stderr.write("fake codex: " + why + "\n")
    sys.stderr.flush()
    sys.exit(3)


def fill(value, i):
    if isinstance(value, str):
        return value.replace("$i", str(i))
    if isinstance(value, list):
        return [fill(v, i) for v in value]
    if isinstance(value, dict):
        return {k: fill(v, i) for k, v in value.items()}
    return value


for step in script:
    if "expect" in step:
        msg = next_line()
        if msg.get("method") != step["expect"]:
            die(f"expected {step['expect']}, got {msg}")
        if "id" in msg:
            last_request = msg
    elif "expect_answer" in step:
        msg = next_line()
        if msg.get("id") != step["expect_answer"] or "method" in msg:
            die(f"expected the answer to {step['expect_answer']!r}, got {msg}")
    elif "reply" in step:
        send({"jsonrpc": "2.0", "id": last_request["id"], "result": step["reply"]})
    elif "reply_error" in step:
        send({"jsonrpc": "2.0", "id": last_request["id"], "error": step["reply_error"]})
    elif "repeat" in step:
        for i in range(step["repeat"]):
            send(fill(step["send"], i))
    elif "send" in step:
        send(step["send"])
    elif "raw" in step:
        write(step["raw"])
    elif "line_of" in step:
        write("x" * step["line_of"])
    elif "touch" in step:
        open(step["touch"], "w").close()
    elif "pidfile" in step:
        with open(step["pidfile"], "w") as f:
            f.write(f"{os.getpid()} {os.getpgid(0)}")
    elif "spawn" in step:
        subprocess.Popen(step["spawn"])
    elif "exit" in step:
        sys.stdout.flush()
        os._exit(step["exit"])
    elif "hang" in step:
        while True:
            time.sleep(60)

while sys.stdin.readline():
    pass
