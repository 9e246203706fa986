#!/usr/bin/env python3
"""Writes a program's manual page from what its --help and --version print,
so that the page says what the program does and cannot drift from it.

    manpage.py PROGRAM NAME SECTION SUMMARY OUT [SECTIONS]

The help text is read as: a "usage: ..." line, and after it every indented
line that starts with the program's name (more forms of the command); the
description lines up to a blank line; then blocks separated by blank lines,
each either an option list (lines starting with "  -", continuation lines
indented further) or a paragraph. A paragraph that starts with "Exit
status:" becomes EXIT STATUS.

In an option list the text starts at one column, the one its continuation
lines start at; an option whose name and argument fill the room up to that
column is followed by a single space there, not two.

SECTIONS, when given, is a text file of sections that --help does not hold
(FILES, ENVIRONMENT, SEE ALSO), put after the help's: a line in capitals
that no indented line follows starts a section; in it, a line at the margin is a term and the indented
lines after it are its text; a term without text is a paragraph.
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


def text_column(block):
    """The column where the option texts start: that of the continuation
    lines, else the most common start of a text after two spaces."""
    starts = [len(l) - len(l.lstrip()) for l in block if not l.startswith("  -") and l.strip()]
    if not starts:
        for line in block:
            m = re.match(r"^(  -\S.*?\s{2,})\S", line)
            if m:
                starts.append(len(m.group(1)))
    return max(set(starts), key=starts.count) if starts else None


def options(block):
    column = text_column(block)
    out = []
    for line in block:
        if line.startswith("  -"):
            if column and len(line) > column and line[column - 1] == " " and line[column] != " " \
                    and line[:column].strip():
                out.append([line[:column].strip(), line[column:].strip()])
                continue
            m = re.match(r"^  (-\S.*?)(?:\s{2,}(.*))?$", line)
            out.append([m.group(1).strip(), (m.group(2) or "").strip()])
        elif out:
            out[-1][1] = (out[-1][1] + " " + line.strip()).strip()
    return out


def extra_sections(path):
    """[(heading, [[term, text]])] from a SECTIONS file; text "" for a paragraph."""
    sections = []
    with open(path) as f:
        lines = [l for l in f.read().split("\n") if l.strip()]
    for i, line in enumerate(lines):
        # A term in capitals (an environment variable) has its text after it.
        followed = i + 1 < len(lines) and lines[i + 1].startswith(" ")
        if re.match(r"^[A-Z][A-Z ]*$", line) and not followed:
            sections.append((line.strip(), []))
        elif not sections:
            raise SystemExit("%s: text before the first section" % path)
        elif line[0] != " ":
            sections[-1][1].append([line.strip(), ""])
        elif sections[-1][1]:
            entry = sections[-1][1][-1]
            entry[1] = (entry[1] + " " + line.strip()).strip()
        else:
            raise SystemExit("%s: indented text without a term: %s" % (path, line))
    return sections


def page(name, section, summary, help_text, version_text, sections=()):
    lines = help_text.rstrip("\n").split("\n")
    if not lines or not lines[0].startswith("usage: "):
        raise SystemExit("%s --help does not start with a usage line" % name)
    synopsis = [lines[0][len("usage: "):].strip()]
    rest = lines[1:]
    program = synopsis[0].split(" ", 1)[0]
    # More forms of the command, lined up under the first.
    while rest and rest[0].startswith(" ") and \
            (rest[0].strip() == program or rest[0].strip().startswith(program + " ")):
        synopsis.append(rest.pop(0).strip())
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
    version = version_text.strip().split()[1] if len(version_text.split()) > 1 else version_text.strip()
    # SOURCE_DATE_EPOCH, when set, makes the page the same on every build.
    stamp = int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or int(time.time())
    date = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%Y-%m-%d")
    out = ['.TH %s %s "%s" "%s %s" "User Commands"' % (name.upper(), section, date, name, version.strip(",")),
           ".SH NAME", "%s \\- %s" % (escape(name), escape(summary)),
           ".SH SYNOPSIS"]
    for i, form in enumerate(synopsis):
        if i:
            out.append(".br")
        command, _, arguments = form.partition(" ")
        out.append(".B %s" % escape(command))
        if arguments:
            out.append(escape(arguments))
    out.append(".SH DESCRIPTION")
    if description:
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
    for heading, entries in sections:
        out.append(".SH %s" % heading)
        for i, (term, text) in enumerate(entries):
            if text:
                out += [".TP", ".B %s" % escape(term), escape(text)]
            else:
                out += [".PP"] if i else []
                out.append(escape(term))
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) not in (6, 7):
        raise SystemExit(__doc__)
    program, name, section, summary, target = sys.argv[1:6]
    sections = extra_sections(sys.argv[6]) if len(sys.argv) == 7 else []
    text = page(name, section, summary, run(program, "--help"), run(program, "--version"), sections)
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
