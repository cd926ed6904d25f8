#!/usr/bin/env python3
"""A scripted stand-in for the Claude Code CLI, for what the real one will not do on demand
(over-long lines, chosen exit codes, a result line with an error, standard input shut early).

It replays the steps of FAKE_CLAUDE_SCRIPT (one JSON object per line) and appends what it saw
to FAKE_CLAUDE_RECORD (JSON lines): its arguments, a few environment variables, the files named
by --settings and --mcp-config (present, mode), every line read from standard input, and "done"
when it ends normally.

Steps:
  {"out": "<line>"}      one line on standard output
  {"err": "<line>"}      one line on standard error
  {"big": N}             one line of N bytes on standard output
  {"read_line": true}    read one line of standard input
  {"read_eof": true}     read standard input to its end
  {"close_stdin": true}  close standard input without reading it
  {"sleep": seconds}
  {"exit": code}
  {"refuse_resume": true} with --resume ID, refuse as the real CLI refuses a session it never
                         saved (a result line naming it, the same text on standard error, exit 1)
"""
import json
import os
import stat
import sys
import time

record = open(os.environ["FAKE_CLAUDE_RECORD"], "a", buffering=1)


def note(**kv):
    record.write(json.dumps(kv) + "\n")


args = sys.argv[1:]
note(argv=args, pid=os.getpid())
note(env={k: os.environ.get(k) for k in ("CLAUDE_CONFIG_DIR", "IS_SANDBOX", "HOME", "EXTRA_FROM_RUN")})
files = {}
for flag in ("--settings", "--mcp-config"):
    if flag in args:
        path = args[args.index(flag) + 1]
        try:
            files[flag] = {"path": path, "mode": oct(stat.S_IMODE(os.stat(path).st_mode))}
        except OSError as e:
            files[flag] = {"path": path, "error": str(e)}
note(files=files)

with open(os.environ["FAKE_CLAUDE_SCRIPT"]) as script:
    steps = [json.loads(line) for line in script if line.strip()]

stdin = sys.stdin.buffer
for step in steps:
    if "out" in step:
        sys.stdout.write(step["out"] + "\n")
        sys.stdout.flush()
    elif "err" in step:
        sys.stderr.write(step["err"] + "\n")
        sys.stderr.flush()
    elif "big" in step:
        sys.stdout.write("x" * step["big"] + "\n")
        sys.stdout.flush()
    elif "read_line" in step:
        note(stdin=stdin.readline().decode())
    elif "read_eof" in step:
        note(eof=stdin.read().decode())
    elif "close_stdin" in step:
        os.close(0)
    elif "sleep" in step:
        time.sleep(step["sleep"])
    elif "refuse_resume" in step and "--resume" in args:
        text = "No conversation found with session ID: " + args[args.index("--resume") + 1]
        sys.stdout.write(json.dumps({"type": "result", "subtype": "error_during_execution", "is_error": True,
                                     "num_turns": 0, "errors": [text]}) + "\n")
        sys.stdout.flush()
        sys.stderr.write(text)
        sys.stderr.flush()
        note(exit=1)
        sys.exit(1)
    elif "exit" in step:
        note(exit=step["exit"])
        sys.exit(step["exit"])
note(done=True)
