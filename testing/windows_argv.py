#!/usr/bin/python3
"""Splits a Windows command line the way CommandLineToArgvW does and prints the arguments as a
JSON list: windows_argv.py LINE."""
import json
import sys

BLANKS = " \t"


def split(line):
    args = []
    i, n = 0, len(line)
    # The program name: inside quotes up to the next quote, else up to a blank; no escapes.
    if line.startswith('"'):
        end = line.find('"', 1)
        end = n if end < 0 else end
        args.append(line[1:end])
        i = end + 1
    else:
        while i < n and line[i] not in BLANKS:
            i += 1
        args.append(line[:i])
    while True:
        while i < n and line[i] in BLANKS:
            i += 1
        if i >= n:
            return args
        cur, in_quotes = [], False
        while i < n:
            c = line[i]
            if c == "\\":
                j = i
                while j < n and line[j] == "\\":
                    j += 1
                count = j - i
                if j < n and line[j] == '"':
                    cur.append("\\" * (count // 2))
                    if count % 2:
                        cur.append('"')
                        j += 1
                    i = j
                else:
                    cur.append("\\" * count)
                    i = j
            elif c == '"':
                if in_quotes and i + 1 < n and line[i + 1] == '"':
                    cur.append('"')
                    i += 2
                else:
                    in_quotes = not in_quotes
                    i += 1
            elif c in BLANKS and not in_quotes:
                break
            else:
                cur.append(c)
                i += 1
        args.append("".join(cur))


if __name__ == "__main__":
    print(json.dumps(split(sys.argv[1])))
