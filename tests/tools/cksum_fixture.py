#!/usr/bin/python3
"""Writes a directory of files with its checksum list "checksum.quor".

The lines are computed here, independently of the library that verifies them: fields 1 and 2
from what "/usr/bin/cksum" prints, fields 4 and 5 by the sampling rule of the list format.

    /usr/bin/python3 cksum_fixture.py DIR [--trailer] [--no-final-newline] [--seed N] ENTRY...
    /usr/bin/python3 cksum_fixture.py DIR --example      (every kind of entry, e.g. a seed corpus)

ENTRY is KIND:NAME[=ARG][@OFFSET]:
    file:NAME=TEXT        regular file holding TEXT (Python escapes such as \\n and \\x00 allowed)
    size:NAME=N           regular file of N bytes of a fixed pattern
    link:NAME=TARGET      symbolic link
    fifo:NAME
    chr:NAME=MAJOR,MINOR  character device (needs root)
    blk:NAME=MAJOR,MINOR  block device (needs root)
@OFFSET is the stored sample offset (field 4 holds it plus the size); without it the offset is
drawn at random, as a list writer does. Lines follow the order of the entries.
"""
import argparse
import os
import random
import subprocess
import sys

import tool_errors

# Fixed (position, sum) of files without sampled content; their size is 0.
FIXED = {"blk": (117, 2552), "chr": (130, 1814), "fifo": (51, 1824)}
EMPTY_SUM = 2767


def cksum_words(path):
    """The first two words cksum prints: the device's cksum (and the test sandbox's stand-in)
    takes "-o 3"; the host's cksum prints the same CRC without it."""
    for argv in (["/usr/bin/cksum", "-o", "3", path], ["/usr/bin/cksum", path]):
        run = subprocess.run(argv, capture_output=True, text=True)
        if run.returncode == 0:
            return run.stdout.split()[:2]
    sys.exit("cksum failed for " + path)


def offset_inside(offset, size):
    """Moves the offset so that up to four bytes follow it; idempotent."""
    if offset + 3 < size:
        return offset
    if offset <= 3:
        return size - 4 if size > 3 else 0
    return offset - 4


def parse_entry(text):
    kind, _, rest = text.partition(":")
    offset = None
    if "@" in rest:
        rest, _, at = rest.rpartition("@")
        offset = int(at)
    name, _, arg = rest.partition("=")
    return kind, name, arg, offset


def make(directory, kind, name, arg):
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "file":
        data = arg.encode("latin-1").decode("unicode_escape").encode("latin-1")
    elif kind == "size":
        data = bytes((i * 7 + 1) % 256 for i in range(int(arg)))
    if kind in ("file", "size"):
        with open(path, "wb") as out:
            out.write(data)
    elif kind == "link":
        os.symlink(arg, path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind in ("chr", "blk"):
        major, minor = (int(n) for n in arg.split(","))
        os.mknod(path, 0o600 | (os.path.stat.S_IFCHR if kind == "chr" else os.path.stat.S_IFBLK),
                 os.makedev(major, minor))
    else:
        raise ValueError("unknown kind of entry: " + kind)
    return path


def list_fields(path, kind, name, offset, rng):
    """The five fields of the entry's line, as numbers where they are numbers."""
    if kind in FIXED:
        position, total = FIXED[kind]
        return ["0", "0", name, position if offset is None else offset, total]
    if kind == "link":
        size = len(os.readlink(path))
        offset = rng.randrange(size) if offset is None else offset
        return ["0", str(size), name, offset + size, offset]
    with open(path, "rb") as source:
        data = source.read()
    crc, size_text = cksum_words(path)
    size = len(data)
    if size == 0:
        return [crc, size_text, name, 0 if offset is None else offset, EMPTY_SUM]
    # A writer stores the offset that was sampled; a given offset is stored as it is.
    start = offset_inside(rng.randrange(size) if offset is None else offset, size)
    stored = start if offset is None else offset
    return [crc, size_text, name, stored + size, sum(data[start:start + min(size, 4)])]


def write_fixture(directory, entries, trailer, final_newline, seed):
    rng = random.Random(seed)
    os.makedirs(directory, exist_ok=True)
    lines = []
    for text in entries:
        try:
            kind, name, arg, offset = parse_entry(text)
            path = make(directory, kind, name, arg)
        except ValueError as error:
            raise ValueError("entry %s: %s" % (text, error))
        lines.append(list_fields(path, kind, name, offset, rng))
    body = "".join(" ".join(str(field) for field in line) + "\n" for line in lines)
    if trailer:
        totals = (sum(int(line[1]) for line in lines), sum(line[3] for line in lines),
                  sum(line[4] for line in lines))
        body += "# Quorcksum %d %d %d\n" % totals
    if not final_newline:
        body = body[:-1]
    with open(os.path.join(directory, "checksum.quor"), "w") as out:
        out.write(body)
    return 0


def example_entries():
    entries = ["size:empty=0", "size:one=1", "size:two=2", "size:three=3", "size:four=4",
               "size:ten=10@7", "size:sub/hundred=100", "file:text=hello\\nworld\\n",
               "link:link=hundred", "fifo:fifo"]
    if os.geteuid() == 0:
        entries += ["chr:null=1,3", "blk:loop=7,0"]
    return entries


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("entries", nargs="*")
    parser.add_argument("--trailer", action="store_true", help="end the list with its totals")
    parser.add_argument("--no-final-newline", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--example", action="store_true", help="every kind of entry, with trailer")
    args = parser.parse_args()
    entries = args.entries + (example_entries() if args.example else [])
    return tool_errors.run(parser, write_fixture, args.directory, entries, args.trailer or args.example,
                           not args.no_final_newline, args.seed)


if __name__ == "__main__":
    sys.exit(main())
