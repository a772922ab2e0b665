#!/usr/bin/python3
"""Simulated NOR flash fixtures: writes a chip with its geometry, and compares two of them.

    flash_chip.py make DIR [--unlocked] [--layout msys]
        writes DIR/chip and DIR/geometry (the formats of "/sim/flash/chip" and
        "/sim/flash/geometry"; DIR and its parents are created): a chip of 2 MiB at flash address 0x40000000, erase blocks of
        0x10000, six windows in flash order
            /dev/mtd0 RedBoot 0x40000    /dev/mtd3 vendor 0x20000
            /dev/mtd1 zImage 0xe0000     /dev/mtd4 RedBoot Config 0x10000
            /dev/mtd2 rd.gz 0xc0000      /dev/mtd5 FIS Directory 0x10000
        each window filled with data that holds no 0xFF byte (a pattern of its number and the
        offset), except the FIS directory: one entry per window (flash base, size, data length
        = size - 0x1000 - 0x100 * number, memory base, entry point and the unused rest in
        distinctive patterns), then an end mark and erased bytes. Every block is locked, as on
        the device; --unlocked leaves them unlocked.
        With --layout msys: the eight-partition layout whose table the flash driver keeps, a
        chip of 967 blocks of 0x4000 bytes at flash address 0, erase blocks of 0x4000, windows
        /dev/mtd0 to /dev/mtd7 of 64, 256, 320, 128, 64, 64, 39 and 32 blocks, all of them
        data, no FIS directory, unlocked.
    flash_chip.py layout DIR ERASESIZE SIZE0 SIZE1 SIZE2 SIZE3 SIZE4 SIZE5 [--unlocked]
        as make, with erase blocks of ERASESIZE and the six windows of these sizes (numbers
        decimal or with "0x"; window N takes at least 0x1000 + 0x100 * N bytes).
    flash_chip.py fis FILE
        writes only the FIS directory window's bytes of the chip "make" writes.
    flash_chip.py show DIR
        prints the FIS directory held in DIR's chip, one line per entry before the end mark:
        "NAME 0xBASE 0xSIZE 0xDATALEN" (NAME with bytes outside 0x21-0x7e as \\xNN).
    flash_chip.py compare DIR_A DIR_B [--details]
        compares two chips with their "part" lines. When they differ, it prints first one line
        per window of DIR_A ("/dev/mtdN: equal" or "/dev/mtdN: 0xCOUNT of 0xSIZE bytes differ,
        the first at 0xOFF") and one for the bytes outside the windows, then one line per
        difference ("part A != part B", "/dev/mtdN 0xOFF+0xLEN differs", "0xOFF+0xLEN differs
        outside the windows"), and exits 1; equal chips print nothing and exit 0. --details
        prints the differences only.
Bad input (a bad command line, a missing or unreadable file, a geometry whose windows do not
fit its chip) ends the tool with one line on standard error and exit status 2.
"""
import argparse
import os
import struct
import sys

import tool_errors

CHIP_ADDRESS = 0x40000000
ERASE_SIZE = 0x10000
FIS_ENTRY_SIZE = 256
# (device, FIS name, size) in flash order.
PARTITIONS = [
    ("/dev/mtd0", "RedBoot", 0x40000),
    ("/dev/mtd1", "zImage", 0xE0000),
    ("/dev/mtd2", "rd.gz", 0xC0000),
    ("/dev/mtd3", "vendor", 0x20000),
    ("/dev/mtd4", "RedBoot Config", 0x10000),
    ("/dev/mtd5", "FIS Directory", 0x10000),
]
# The eight-partition layout: block counts of /dev/mtd0 to /dev/mtd7, from flash address 0.
MSYS_BLOCK = 0x4000
MSYS_COUNTS = [64, 256, 320, 128, 64, 64, 39, 32]
# The data pattern repeats after this many bytes.
PATTERN_PERIOD = 251 * 255


def data_pattern(number, size):
    """Bytes of window number, none of them 0xFF."""
    period = bytes((offset * 7 + offset // 251 + number * 31) % 255 for offset in range(min(size, PATTERN_PERIOD)))
    return (period * (size // PATTERN_PERIOD + 1))[:size]


def fis_entry(number, name, base, size):
    rest = bytes((0xA0 + number + i) % 255 for i in range(220))
    return struct.pack("<16sIIIII", name.encode(), base, 0x8000 + number, size, 0x8040 + number,
                       size - 0x1000 - 0x100 * number) + rest


def layout(sizes=tuple(size for _, _, size in PARTITIONS)):
    """(device, name, flash base, size) of each window; sizes replace the usual ones."""
    windows, base = [], CHIP_ADDRESS
    for (device, name, _), size in zip(PARTITIONS, sizes):
        windows.append((device, name, base, size))
        base += size
    return windows


def fis_directory(windows):
    size = windows[-1][3]
    entries = b"".join(fis_entry(i, name, base, size) for i, (_, name, base, size) in enumerate(windows))
    return entries + b"\xff" * (size - len(entries))


def make_chip(windows):
    chip = b"".join(data_pattern(i, size) for i, (_, _, _, size) in enumerate(windows[:-1]))
    return chip + fis_directory(windows)


def geometry_text(windows, locked, erase_size=ERASE_SIZE, chip_address=CHIP_ADDRESS):
    chip_size = sum(size for _, _, _, size in windows)
    lines = ["chip 0x%x 0x%x 0x%x" % (chip_address, chip_size, erase_size)]
    lines += ["part %s 0x%x 0x%x" % (device, base, size) for device, _, base, size in windows]
    lines.append("lock " + ("1" if locked else "0") * (chip_size // erase_size))
    return "\n".join(lines) + "\n"


def write_files(directory, chip, geometry):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "chip"), "wb") as f:
        f.write(chip)
    with open(os.path.join(directory, "geometry"), "w") as f:
        f.write(geometry)


def write_flash(directory, windows, locked, erase_size=ERASE_SIZE):
    write_files(directory, make_chip(windows), geometry_text(windows, locked, erase_size))


def write_msys_flash(directory):
    windows, base = [], 0
    for number, count in enumerate(MSYS_COUNTS):
        windows.append(("/dev/mtd%d" % number, None, base, count * MSYS_BLOCK))
        base += count * MSYS_BLOCK
    chip = b"".join(data_pattern(i, size) for i, (_, _, _, size) in enumerate(windows))
    write_files(directory, chip, geometry_text(windows, False, MSYS_BLOCK, 0))


def read_flash(directory):
    """The chip's bytes, its flash address and its windows (device, flash address, size)."""
    with open(os.path.join(directory, "chip"), "rb") as f:
        chip = f.read()
    path = os.path.join(directory, "geometry")
    chip_address, parts = 0, []
    with open(path) as f:
        for number, line in enumerate(f, 1):
            fields = line.split()
            try:
                if fields and fields[0] == "chip":
                    chip_address = int(fields[1], 0)
                elif fields and fields[0] == "part":
                    parts.append((fields[1], int(fields[2], 0), int(fields[3], 0)))
            except (IndexError, ValueError):
                raise ValueError("%s: line %d is no geometry line: %s" % (path, number, line.strip()))
    for device, base, size in parts:
        if base < chip_address or base - chip_address + size > len(chip):
            raise ValueError("%s: window %s 0x%x+0x%x lies outside the chip of 0x%x bytes at 0x%x"
                             % (path, device, base, size, len(chip), chip_address))
    return chip, chip_address, parts


def printable(name):
    name = name.split(b"\0", 1)[0]
    return "".join(chr(b) if 0x21 <= b <= 0x7E else "\\x%02x" % b for b in name)


def show(directory):
    chip, chip_address, parts = read_flash(directory)
    fis = [p for p in parts if p[0] == "/dev/mtd5"]
    if not fis:
        raise ValueError("%s: no window /dev/mtd5 holds a FIS directory" % os.path.join(directory, "geometry"))
    _, base, size = fis[0]
    start = base - chip_address
    for at in range(start, start + size - FIS_ENTRY_SIZE + 1, FIS_ENTRY_SIZE):
        if chip[at] == 0xFF:
            break
        name, fbase, _, fsize, _, datalen = struct.unpack_from("<16sIIIII", chip, at)
        print("%s 0x%x 0x%x 0x%x" % (printable(name), fbase, fsize, datalen))


def differing_ranges(a, b, start, end):
    """(offset, length) runs in [start, end) where a and b differ."""
    runs, at = [], start
    while at < end:
        if a[at] != b[at]:
            first = at
            while at < end and a[at] != b[at]:
                at += 1
            runs.append((first, at - first))
        at += 1
    return runs


def summary_line(name, runs, size):
    """One line for a window (or the bytes outside the windows): equal, or how much differs where first."""
    if not runs:
        return "%s: equal" % name
    return "%s: 0x%x of 0x%x bytes differ, the first at 0x%x" % (name, sum(length for _, length in runs), size,
                                                                 runs[0][0])


def summary(chip_a, chip_b, address, parts_a):
    """One line per window of A, and one for the bytes outside them; nothing for chips that
    cannot be laid side by side (the details say why)."""
    if len(chip_a) != len(chip_b):
        return []
    lines, covered = [], [False] * len(chip_a)
    for device, base, size in parts_a:
        start = base - address
        covered[start:start + size] = [True] * size
        runs = differing_ranges(chip_a, chip_b, start, start + size)
        lines.append(summary_line(device, [(offset - start, length) for offset, length in runs], size))
    outside = [run for run in differing_ranges(chip_a, chip_b, 0, len(chip_a))
               if not any(covered[run[0]:run[0] + run[1]])]
    lines.append(summary_line("outside the windows", outside, covered.count(False)))
    return lines


def compare(dir_a, dir_b, details_only=False):
    chip_a, address, parts_a = read_flash(dir_a)
    chip_b, _, parts_b = read_flash(dir_b)
    found = differences(chip_a, chip_b, address, parts_a, parts_b)
    if not found or details_only:
        return found
    return summary(chip_a, chip_b, address, parts_a) + found


def differences(chip_a, chip_b, address, parts_a, parts_b):
    """One line per difference of the "part" lines and of the bytes."""
    found = []
    for part_a, part_b in zip(parts_a, parts_b):
        if part_a != part_b:
            found.append("part %s 0x%x 0x%x != part %s 0x%x 0x%x" % (part_a + part_b))
    if len(parts_a) != len(parts_b) or len(chip_a) != len(chip_b):
        found.append("different numbers of windows or chip sizes")
        return found
    covered = [False] * len(chip_a)
    for device, base, size in parts_a:
        start = base - address
        covered[start:start + size] = [True] * size
        for offset, length in differing_ranges(chip_a, chip_b, start, start + size):
            found.append("%s 0x%x+0x%x differs" % (device, offset - start, length))
    for offset, length in differing_ranges(chip_a, chip_b, 0, len(chip_a)):
        if not any(covered[offset:offset + length]):
            found.append("0x%x+0x%x differs outside the windows" % (offset, length))
    return found


def number(text):
    """A size: a positive number, decimal or with "0x"."""
    value = int(text, 0)
    if value <= 0:
        raise ValueError(text)
    return value


def check_sizes(sizes):
    """Each window holds its FIS entry's data length, SIZE - 0x1000 - 0x100 * N."""
    for window, size in enumerate(sizes):
        least = 0x1000 + 0x100 * window
        if size < least:
            raise ValueError("SIZE%d 0x%x is below 0x%x, the least that window takes" % (window, size, least))


def command_make(args):
    if args.layout == "msys":
        write_msys_flash(args.dir)
    else:
        write_flash(args.dir, layout(), not args.unlocked)
    return 0


def command_layout(args):
    check_sizes(args.sizes)
    write_flash(args.dir, layout(args.sizes), not args.unlocked, args.erase_size)
    return 0


def command_fis(args):
    with open(args.file, "wb") as f:
        f.write(fis_directory(layout()))
    return 0


def command_show(args):
    show(args.dir)
    return 0


def command_compare(args):
    found = compare(args.dir_a, args.dir_b, args.details)
    if found:
        print("\n".join(found))
    return 1 if found else 0


def parser_of_commands():
    parser = argparse.ArgumentParser(prog="flash_chip.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(metavar="COMMAND", required=True)
    make = commands.add_parser("make")
    make.add_argument("dir", metavar="DIR")
    make.add_argument("--unlocked", action="store_true")
    make.add_argument("--layout", choices=["msys"])
    make.set_defaults(work=command_make)
    sized = commands.add_parser("layout")
    sized.add_argument("dir", metavar="DIR")
    sized.add_argument("erase_size", metavar="ERASESIZE", type=number)
    sized.add_argument("sizes", metavar="SIZE", type=number, nargs=len(PARTITIONS))
    sized.add_argument("--unlocked", action="store_true")
    sized.set_defaults(work=command_layout)
    fis = commands.add_parser("fis")
    fis.add_argument("file", metavar="FILE")
    fis.set_defaults(work=command_fis)
    shown = commands.add_parser("show")
    shown.add_argument("dir", metavar="DIR")
    shown.set_defaults(work=command_show)
    compared = commands.add_parser("compare")
    compared.add_argument("dir_a", metavar="DIR_A")
    compared.add_argument("dir_b", metavar="DIR_B")
    compared.add_argument("--details", action="store_true")
    compared.set_defaults(work=command_compare)
    return parser


def main(argv):
    parser = parser_of_commands()
    args = parser.parse_args(argv)
    return tool_errors.run(parser, args.work, args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
