#!/usr/bin/env python3
"""A stand-in for the claude, codex and gemini CLIs (installed as links named after them).

It reads its arguments the way the real CLIs do (options before "--", the prompt after it or on
standard input), appends what it was given to the JSON-lines log named by FAKE_AGENT_LOG, and
answers in the mode named by a "[fake:MODE]" marker in the prompt, else by FAKE_AGENT_MODE:

  answer     (default) a short answer; claude streams it as text deltas plus a final result, or
             prints it as plain text with "--output-format text"
  echo       the prompt itself is the answer
  long       an answer of about 1,500 bytes, streamed in pieces (progress events mid-run)
  silence    starts a child that sleeps in its process group, says "started" on stderr, then
             prints nothing more and sleeps
  heartbeat  a line on stderr every 0.2 s for FAKE_AGENT_SECONDS (default 2), then answers
  fail       exits 3 with "boom: something broke" on stderr
  failquiet  exits 3 with nothing on stderr (claude: a result line "Not logged in")
  signal     kills itself with SIGKILL
  grandchild answers, leaving a background child that holds standard output for 15 minutes
  nofile     codex: exits 0 without writing its -o file
  empty      answers only a Markdown fence
  raw511     gemini: exactly 511 bytes of text; raw512: exactly 512
  write      writes "agent-wrote.txt" in its working folder and answers "wrote it"
  sent       answers "Sent" (what an agent with a mail tool replies)
  json       the text after the "[fake:json]" marker up to a "[/fake]" end marker when there is one,
             trimmed (a canned record the test put there; the end marker keeps what a caller adds
             after the source out of the answer)
  say        the bytes of the environment variable FAKE_AGENT_ANSWER, as they are
  vision     an image reader: answers Markdown about the image the prompt names as "`./NAME`",
             after checking that it is a file in the working folder (exits 3 when it is not)
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

NAME = os.path.basename(sys.argv[0])


def usage(msg):
    sys.stderr.write(f"{NAME}: {msg}\n")
    sys.exit(2)


def parse_claude(args):
    flags_with_value = {"--output-format", "--permission-mode", "--effort", "--json-schema", "--model"}
    opts, prompt, i = {}, None, 0
    while i < len(args):
        a = args[i]
        if a == "--":
            rest = args[i + 1:]
            prompt = rest[0] if rest else None
            break
        if a.startswith("-"):
            if "=" in a and a.startswith("--"):
                k, v = a.split("=", 1)
                opts[k] = v
            elif a in flags_with_value:
                if i + 1 >= len(args):
                    usage(f"option {a} needs a value")
                opts[a] = args[i + 1]
                i += 1
            elif a in ("--print", "-p", "--verbose", "--include-partial-messages"):
                opts[a] = True
            else:
                usage(f"unknown option '{a}'")
        else:
            prompt = a
        i += 1
    return opts, prompt


def parse_codex(args):
    if not args or args[0] != "exec":
        usage("expected the exec subcommand")
    args = args[1:]
    flags_with_value = {"-s", "-c", "-m", "-o", "--output-schema"}
    opts, prompt, i = {"-c": []}, None, 0
    while i < len(args):
        a = args[i]
        if a == "--":
            rest = args[i + 1:]
            prompt = rest[0] if rest else None
            break
        if a.startswith("-"):
            if a in flags_with_value:
                if i + 1 >= len(args):
                    usage(f"option {a} needs a value")
                if a == "-c":
                    opts["-c"].append(args[i + 1])
                else:
                    opts[a] = args[i + 1]
                i += 1
            elif a in ("--ephemeral", "--skip-git-repo-check"):
                opts[a] = True
            else:
                usage(f"unexpected argument '{a}' found")
        else:
            prompt = a
        i += 1
    return opts, prompt


def parse_gemini(args):
    flags_with_value = {"-p", "--prompt", "--output-format", "--approval-mode", "-m"}
    opts, prompt, i = {}, None, 0
    while i < len(args):
        a = args[i]
        if a.startswith("--prompt="):
            prompt = a[len("--prompt="):]
        elif a in flags_with_value:
            if i + 1 >= len(args):
                usage(f"Not enough arguments following: {a}")
            if a in ("-p", "--prompt"):
                prompt = args[i + 1]
            else:
                opts[a] = args[i + 1]
            i += 1
        else:
            usage(f"Unknown argument: {a}")
        i += 1
    return opts, prompt


def log(record):
    path = os.environ.get("FAKE_AGENT_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def claude_stream(text, result=None, pieces=40):
    out = sys.stdout
    out.write(json.dumps({"type": "system", "subtype": "init"}) + "\n")
    # A thinking delta carries no text and adds nothing to the answer.
    out.write(json.dumps({"type": "stream_event", "event": {"type": "content_block_delta",
                          "delta": {"type": "thinking_delta", "thinking": "hmm"}}}) + "\n")
    for k in range(0, len(text), pieces):
        event = {"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                 "delta": {"type": "text_delta", "text": text[k:k + pieces]}}}
        out.write(json.dumps(event, ensure_ascii=False) + "\n")
        out.flush()
    out.write(json.dumps({"type": "result", "subtype": "success", "is_error": False,
                          "result": text if result is None else result}, ensure_ascii=False) + "\n")
    out.flush()


def main():
    args = sys.argv[1:]
    opts, prompt = {"claude": parse_claude, "codex": parse_codex, "gemini": parse_gemini}[NAME](args)
    stdin_text = None
    # claude reads standard input without a prompt argument, codex when the prompt is "-", and
    # gemini puts standard input before its (possibly empty) prompt.
    if (NAME == "claude" and prompt is None) or (NAME == "codex" and prompt in (None, "-")) or \
            (NAME == "gemini" and not sys.stdin.isatty() and prompt in (None, "")):
        stdin_text = sys.stdin.read()
        prompt = stdin_text + (prompt or "") if NAME == "gemini" else stdin_text
    mode = os.environ.get("FAKE_AGENT_MODE", "answer")
    marker = prompt.find("[fake:")
    if marker >= 0:
        end = prompt.find("]", marker)
        if end > marker:
            mode = prompt[marker + 6:end]
    log({"cli": NAME, "argv": args, "prompt": prompt, "promptLen": len(prompt.encode()),
         "fromStdin": stdin_text is not None, "cwd": os.getcwd(), "pid": os.getpid(), "mode": mode,
         "env": {k: os.environ.get(k) for k in ("CORVANE_PRO_CREATE_ACTIVE", "CORVANE_DISPATCH_READONLY",
                                                 "GEMINI_API_KEY")}})

    def answer(text, result=None):
        if NAME == "claude" and opts.get("--output-format") == "text":
            sys.stdout.write(text + "\n")
        elif NAME == "claude":
            claude_stream(text, result)
        elif NAME == "codex":
            sys.stdout.write("codex log line\n")
            with open(opts["-o"], "w", encoding="utf-8") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
        sys.stdout.flush()

    if mode == "echo":
        answer(prompt)
    elif mode == "long":
        answer("".join(f"line {n} of a long answer\n" for n in range(60)))
    elif mode == "silence":
        child = subprocess.Popen(["sleep", "600"])
        log({"cli": NAME, "grandchild": child.pid})
        # One line once the child exists, so the silence counted from here covers it.
        sys.stderr.write("started\n")
        sys.stderr.flush()
        time.sleep(600)
    elif mode == "heartbeat":
        end = time.time() + float(os.environ.get("FAKE_AGENT_SECONDS", "2"))
        while time.time() < end:
            sys.stderr.write("working...\n")
            sys.stderr.flush()
            time.sleep(0.2)
        answer("done after heartbeats")
    elif mode == "fail":
        sys.stderr.write("boom: something broke\n")
        sys.exit(3)
    elif mode == "failquiet":
        if NAME == "claude":
            sys.stdout.write(json.dumps({"type": "result", "is_error": True, "result": "Not logged in"}) + "\n")
        sys.exit(3)
    elif mode == "signal":
        os.kill(os.getpid(), signal.SIGKILL)
    elif mode == "grandchild":
        child = subprocess.Popen(["sleep", "900"], stdout=sys.stdout, start_new_session=True)
        log({"cli": NAME, "grandchild": child.pid})
        answer("answered before the child ended")
    elif mode == "nofile":
        sys.stdout.write("no file written\n")
    elif mode == "empty":
        answer("```\n```")
    elif mode in ("raw511", "raw512"):
        sys.stdout.write("x" * int(mode[3:]))
    elif mode == "say":
        sys.stdout.write(os.environ.get("FAKE_AGENT_ANSWER", ""))
    elif mode == "sent":
        answer("Sent")
    elif mode == "json":
        answer(prompt[marker + len("[fake:json]"):].split("[/fake]")[0].strip() if marker >= 0 else "")
    elif mode == "vision":
        named = re.search(r"`\./([^`]+)`", prompt)
        if not named or not os.path.isfile(named.group(1)):
            sys.stderr.write("no such image in the working folder\n")
            sys.exit(3)
        answer(f"# Scan of {named.group(1)}\n\n- {os.path.getsize(named.group(1))} bytes read\n")
    elif mode == "write":
        with open("agent-wrote.txt", "w") as f:
            f.write("written by the agent\n")
        answer("wrote it")
    else:
        answer(f"fake {NAME} answer")


if __name__ == "__main__":
    main()
