#!/usr/bin/env python3
"""Writes a program's manual page from what its --help and --version print,
so that the page says what the program does and cannot drift from it.

    manpage.py PROGRAM NAME SECTION SUMMARY OUT

The help text is read as: a "usage: ..." line; description lines up to a
blank line; then blocks separated by blank lines, each either an option list
(lines starting with "  -", continuation lines indented further) or a
paragraph. A paragraph that starts with "Exit status:" becomes EXIT STATUS.
"""
import datetime
import gzip
import os
import re
import subprocess
import sys
import time


def escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith(".") or text.startswith("'"):
        text = "\\&" + text
    return text


def run(program, option):
    return subprocess.run([program, option], check=True, stdout=subprocess.PIPE,
                          env=dict(os.environ, LC_ALL="C")).stdout.decode()


def blocks(lines):
    block = []
    for line in lines:
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def options(block):
    out = []
    for line in block:
        m = re.match(r"^  (-\S.*?)(?:\s{2,}(.*))?$", line)
        if m:
            out.append([m.group(1), m.group(2) or ""])
        elif out:
            out[-1][1] = (out[-1][1] + " " + line.strip()).strip()
    return out


def page(name, section, summary, help_text, version_text):
    lines = help_text.rstrip("\n").split("\n")
    if not lines or not lines[0].startswith("usage: "):
        raise SystemExit("%s --help does not start with a usage line" % name)
    synopsis = lines[0][len("usage: "):]
    rest = lines[1:]
    description = []
    while rest and rest[0].strip():
        description.append(rest.pop(0))
    paragraphs, option_list, exit_status = [], [], []
    for block in blocks(rest):
        if block[0].startswith("  -"):
            option_list += options(block)
        elif block[0].startswith("Exit status:"):
            exit_status.append(" ".join(l.strip() for l in block)[len("Exit status:"):].strip())
        else:
            paragraphs.append(" ".join(l.strip() for l in block))
    version = version_text.strip().split()[-1] if version_text.strip() else ""
    # SOURCE_DATE_EPOCH, when set, makes the page the same on every build.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or int(time.time())
    date = datetime.datetime.utcfromtimestamp(stamp).strftime("%Y-%m-%d")
    out = ['.TH %s %s "%s" "%s %s" "User Commands"' % (name.upper(), section, date, name, version),
           ".SH NAME", "%s \\- %s" % (escape(name), escape(summary)),
           ".SH SYNOPSIS", ".B %s" % escape(synopsis.split(" ", 1)[0])]
    if " " in synopsis:
        out.append(escape(synopsis.split(" ", 1)[1]))
    out.append(".SH DESCRIPTION")
    out.append(escape(" ".join(l.strip() for l in description)))
    for p in paragraphs:
        out += [".PP", escape(p)]
    if option_list:
        out.append(".SH OPTIONS")
        for usage, text in option_list:
            out += [".TP", ".B %s" % escape(usage), escape(text)]
    if exit_status:
        out.append(".SH EXIT STATUS")
        for p in exit_status:
            out.append(escape(p))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    program, name, section, summary, target = sys.argv[1:]
    text = page(name, section, summary, run(program, "--help"), run(program, "--version"))
    if target.endswith(".gz"):
        # mtime 0 and no file name: the same page gives the same bytes.
        with open(target, "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as z:
                z.write(text.encode())
    else:
        with open(target, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
