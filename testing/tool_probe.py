#!/usr/bin/python3
"""A tool for tests of the process runner: reports what it was given, prints chosen bytes, floods
its outputs, or hangs (alone or through a child that holds its outputs).

  tool_probe.py report FILE ARGS...     JSON of argv, standard input, descriptors, cwd, process
                                        group and where 0/1/2 point, to FILE ("-" for stdout)
  tool_probe.py emit OUT_HEX ERR_HEX STATUS
  tool_probe.py flood BYTES             BYTES bytes on each output, then exit 0
  tool_probe.py die                     ends itself with SIGTERM
  tool_probe.py hang PIDFILE            writes its pid, then sleeps, ignoring SIGTERM
  tool_probe.py hang-child PIDFILE      a child writes its pid and sleeps holding the outputs;
                                        the tool itself exits 0 at once
"""
import json
import os
import signal
import sys
import time


def identity(fd):
    try:
        st = os.fstat(fd)
    except OSError:
        return None
    return {"dev": st.st_dev, "ino": st.st_ino, "rdev": st.st_rdev}


def report(target, args):
    # Descriptors are probed with fstat so the probe itself opens nothing.
    open_fds = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
            open_fds.append(fd)
        except OSError:
            pass
    try:
        stdin = os.read(0, 64).decode("latin-1")
        stdin_eof = stdin == ""
    except OSError as e:
        stdin, stdin_eof = str(e), False
    null = os.stat("/dev/null")
    doc = {
        "argv0": sys.argv[0],
        "args": args,
        "stdin_eof": stdin_eof,
        "stdin": identity(0),
        "stdout": identity(1),
        "stderr": identity(2),
        "null_rdev": null.st_rdev,
        "fds": open_fds,
        "cwd": os.getcwd(),
        "pgid": os.getpgid(0),
        "pid": os.getpid(),
        "blocked": sorted(int(s) for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])),
    }
    text = json.dumps(doc)
    if target == "-":
        sys.stdout.write(text + "\n")
    else:
        with open(target + ".tmp", "w") as f:
            f.write(text)
        os.rename(target + ".tmp", target)


def write_pid(path, pid):
    with open(path + ".tmp", "w") as f:
        f.write(str(pid))
    os.rename(path + ".tmp", path)


def sleep_forever():
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(3600)


def main():
    mode, rest = sys.argv[1], sys.argv[2:]
    if mode == "report":
        report(rest[0], rest[1:])
    elif mode == "emit":
        os.write(1, bytes.fromhex(rest[0]))
        os.write(2, bytes.fromhex(rest[1]))
        sys.exit(int(rest[2]))
    elif mode == "flood":
        block = b"x" * 65536
        for fd in (1, 2):
            left = int(rest[0])
            while left > 0:
                left -= os.write(fd, block[:left])
    elif mode == "die":
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(10)
    elif mode == "hang":
        write_pid(rest[0], os.getpid())
        sleep_forever()
    elif mode == "hang-child":
        child = os.fork()
        if child == 0:
            write_pid(rest[0], os.getpid())
            sleep_forever()
        os._exit(0)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
