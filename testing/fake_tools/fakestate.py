"""Shared state of the fake system tools.

Every fake reads and writes one JSON state file, named by the environment variable
ORV_FAKE_TOOLS_STATE, and appends its argument vector to the log beside it (STATE.log, one JSON
object per line: {"tool": name, "args": [...]}).

state["script"] maps "<tool> <first argument>" (or "<tool>") to an outcome that replaces the
tool's own behaviour: {"status": N, "stdout": text, "stderr": text, "hang": true}. A list of
outcomes is used one per call, after which the tool behaves normally again.
"""
import contextlib
import fcntl
import json
import os
import sys
import time


def state_path():
    return os.environ["ORV_FAKE_TOOLS_STATE"]


@contextlib.contextmanager
def locked_state():
    """The state, locked against the other fakes; changes are written back."""
    path = state_path()
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path) as f:
            state = json.load(f)
        yield state
        with open(path + ".tmp", "w") as f:
            json.dump(state, f)
        os.replace(path + ".tmp", path)


def log(tool, args):
    with open(state_path() + ".log", "a") as f:
        f.write(json.dumps({"tool": tool, "args": args}) + "\n")


def scripted(state, tool, args):
    """The scripted outcome for this call, or None."""
    script = state.setdefault("script", {})
    for key in ([tool + " " + args[0]] if args else []) + [tool]:
        entry = script.get(key)
        if isinstance(entry, list):
            if entry:
                return entry.pop(0)
            continue
        if entry is not None:
            return entry
    return None


def finish(outcome):
    if outcome.get("hang"):
        while True:
            time.sleep(3600)
    sys.stdout.write(outcome.get("stdout", ""))
    sys.stderr.write(outcome.get("stderr", ""))
    sys.stdout.flush()
    sys.stderr.flush()
    sys.exit(outcome.get("status", 0))


def run(tool, behave):
    """Logs the call, then plays the scripted outcome or `behave(state, args)`, which returns
    (status, stdout, stderr)."""
    args = sys.argv[1:]
    log(tool, args)
    with locked_state() as state:
        outcome = scripted(state, tool, args)
        if outcome is None:
            status, out, err = behave(state, args)
            outcome = {"status": status, "stdout": out, "stderr": err}
    finish(outcome)
