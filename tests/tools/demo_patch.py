#!/usr/bin/python3
"""Writes a simulated device with an unpacked update patch, laid out like the test sandbox.

    demo_patch.py ROOT --updater PROGRAM [options]

ROOT receives, at the paths the sandbox binds ("/etc.defaults", "/harness", "/sim", "/volume1"):
    etc.defaults/VERSION, etc.defaults/rudorezi.conf   the installed system (6.2, build 7321)
    harness/sfdisk.out                                  a system partition of 2.4 GB
    sim/flash/chip, sim/flash/geometry                  with --chip: the six-window chip of
                                                        flash_chip.py
    PATCH_DIR (default volume1/upd@te)                  the patch (6.2.1, build 7393):
        updater              a copy of PROGRAM
        VERSION              with the four extracted sizes (KB) of what the patch carries
        zImage, rd.bin, vendor   small images that fit the chip's windows
        hda1.tgz             a tar of a small system tree, compressed by xz
        packages/            a few packages
        indexdb.txz, quorhdpack_img.txz
        checksum.quor        one line per regular file of the patch directory (cksum_fixture.py)
Options shape the patch for a test: --archive-kib N (size of the tar inside hda1.tgz),
--packages-kib N, --no-archive, --damaged-archive, --sizes E,P,I,Q (the VERSION sizes as
given), --extra NAME=TEXT (an own file with its line), --unlisted NAME=TEXT (an own file
without one), --marker NAME (an empty file, e.g. noflashupdate), --conf KEY=VALUE (a
capability of the installed system), --chip.
--boot-image IMAGE also writes the host file IMAGE: a boot partition of 2 MiB (ext2) holding
old images "zImage", "rd.gz" and "vendor" and the "checksum.quor" that describes them, for
sandbox-run --block /dev/sda4=IMAGE (eMMC) or /dev/quorboot2=IMAGE (dedicated boot partitions).
--migration-copy ROOT also writes ROOT/.quor/patch (ROOT a path inside the sandbox) as a full run
leaves its System-Migration copy: the patch's own files and the lines of its list that name them.
"""
import argparse
import io
import lzma
import os
import random
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cksum_fixture  # noqa: E402
import tool_errors  # noqa: E402

UNIQUE = "quor_demo_lark"
SYSTEM_VERSION = {"majorversion": "6", "minorversion": "2", "buildphase": "0", "buildnumber": "7321",
                  "productversion": "6.2"}
PATCH_VERSION = {"majorversion": "6", "minorversion": "2", "buildphase": "0", "buildnumber": "7393",
                 "productversion": "6.2.1"}
# Sizes that fit the windows of flash_chip.py (zImage 0xe0000, rd.gz 0xc0000, vendor 0x20000).
IMAGES = {"zImage": 0x50000, "rd.bin": 0x60000, "vendor": 0x8000}
SFDISK_LINE = "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n"
PACKAGES = ["Antivirus-1.0.spk", "PhotoStation-2.3.spk", "MediaServer-1.4.spk"]


def key_value_text(pairs):
    return "".join('%s="%s"\n' % item for item in pairs.items())


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def filler(seed, size):
    """Bytes that compress somewhat, as a system's files do: words of a small random vocabulary."""
    rng = random.Random(seed)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(512)]
    out = io.BytesIO()
    while out.tell() < size:
        out.write(b" ".join(rng.choice(words) for _ in range(64)) + b"\n")
    return out.getvalue()[:size]


# A large archive cycles through this many distinct MiB, further apart than xz's dictionary.
FILLER_CHUNKS = 16


def image(name, size):
    """An image without 0xFF bytes, distinct from what the chip holds."""
    period = bytes((offset * 13 + len(name) * 17 + 5) % 255 for offset in range(min(size, 255)))
    return (period * (size // 255 + 1))[:size]


def write_archive(path, kib):
    """hda1.tgz: a tar of a small tree compressed by xz; returns the tar's size in KB."""
    members = [("etc/VERSION", key_value_text(PATCH_VERSION).encode()), ("etc/motd", b"Quor 6.2.1\n")]
    chunk = 1 << 20
    # A small archive needs only the start of its one chunk, which is the same however long.
    chunks = [filler(number, min(chunk, kib * 1024))
              for number in range(min(FILLER_CHUNKS, (kib * 1024 + chunk - 1) // chunk))]
    with open(path, "wb") as out:
        xz = subprocess.Popen(["xz", "-1", "-T0", "-c"], stdin=subprocess.PIPE, stdout=out)
        counter = CountingWriter(xz.stdin)
        with tarfile.open(fileobj=counter, mode="w|") as tar:
            for name, data in members:
                add_member(tar, name, data)
            left, number = kib * 1024, 0
            while left > 0:
                size = min(chunk, left)
                add_member(tar, "usr/lib/part%04d.so" % number, chunks[number % len(chunks)][:size])
                left -= size
                number += 1
        xz.stdin.close()
        if xz.wait() != 0:
            sys.exit("xz failed")
    return (counter.count + 1023) // 1024


class CountingWriter:
    def __init__(self, stream):
        self.stream, self.count = stream, 0

    def write(self, data):
        self.count += len(data)
        return self.stream.write(data)


def add_member(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def write_xz(path, text):
    write(path, lzma.compress(text.encode(), preset=1))
    return (len(text) + 1023) // 1024


def write_packages(directory, kib):
    total = 0
    for number, name in enumerate(PACKAGES):
        data = filler(1000 + number, max(1, kib * 1024 // len(PACKAGES)))
        write(os.path.join(directory, name), data)
        total += len(data)
    return (total + 1023) // 1024


def write_list(patch, unlisted):
    """checksum.quor of every regular file at the top of the patch directory, name by name."""
    rng = random.Random(7)
    lines = []
    for name in sorted(os.listdir(patch)):
        path = os.path.join(patch, name)
        if name == "checksum.quor" or name in unlisted or not os.path.isfile(path) or os.path.islink(path):
            continue
        fields = cksum_fixture.list_fields(path, "file", name, None, rng)
        lines.append(" ".join(str(field) for field in fields) + "\n")
    write(os.path.join(patch, "checksum.quor"), "".join(lines))


def write_system(root, conf):
    write(os.path.join(root, "etc.defaults/VERSION"), key_value_text(SYSTEM_VERSION))
    capabilities = {"unique": UNIQUE}
    capabilities.update(conf)
    write(os.path.join(root, "etc.defaults/rudorezi.conf"), key_value_text(capabilities))
    write(os.path.join(root, "harness/sfdisk.out"), SFDISK_LINE)


def write_chip(root):
    import flash_chip  # only where the flash tools are part of the tree
    flash_chip.write_flash(os.path.join(root, "sim/flash"), flash_chip.layout(), True)


OLD_BOOT_IMAGES = {"zImage": "old kernel\n", "rd.gz": "old ramdisk\n", "vendor": "old vendor\n"}
BOOT_IMAGE_SIZE = "2M"


def write_boot_image(path):
    """An ext2 boot partition with old images that match their list."""
    content = path + ".content"
    shutil.rmtree(content, ignore_errors=True)
    rng = random.Random(11)
    lines = []
    for name, text in OLD_BOOT_IMAGES.items():
        write(os.path.join(content, name), text)
        fields = cksum_fixture.list_fields(os.path.join(content, name), "file", name, None, rng)
        lines.append(" ".join(str(field) for field in fields) + "\n")
    write(os.path.join(content, "checksum.quor"), "".join(lines))
    if os.path.exists(path):
        os.remove(path)
    for argv in (["truncate", "-s", BOOT_IMAGE_SIZE, path], ["mkfs.ext2", "-q", "-F", "-d", content, path]):
        if subprocess.run(argv).returncode != 0:
            sys.exit(argv[0] + " failed")
    shutil.rmtree(content)


# The patch's files that are not its own: left out of the System-Migration copy.
NOT_OWN = {"hda1.tgz", "indexdb.txz", "quorhdpack_img.txz", "checksum.quor", "Quorith.sig", "RedBoot.msys"}


def write_migration_copy(patch, copy):
    """The System-Migration copy of the patch: its own files and their lines, names matched
    ignoring case."""
    own = sorted(name for name in os.listdir(patch)
                 if name not in NOT_OWN and os.path.isfile(os.path.join(patch, name))
                 and not os.path.islink(os.path.join(patch, name)))
    os.makedirs(copy, exist_ok=True)
    for name in own:
        shutil.copy2(os.path.join(patch, name), os.path.join(copy, name))
    wanted = {name.lower() for name in own}
    with open(os.path.join(patch, "checksum.quor")) as source:
        lines = [line for line in source if len(line.split()) > 2 and line.split()[2].lower() in wanted]
    write(os.path.join(copy, "checksum.quor"), "".join(lines))


def pair(text):
    name, _, value = text.partition("=")
    return name, value


def write_patch(patch, args):
    os.makedirs(patch, exist_ok=True)
    shutil.copyfile(args.updater, os.path.join(patch, "updater"))
    os.chmod(os.path.join(patch, "updater"), 0o755)
    for name, size in IMAGES.items():
        write(os.path.join(patch, name), image(name, size))
    sizes = [0, 0, 0, 0]
    if not args.no_archive:
        archive = os.path.join(patch, "hda1.tgz")
        sizes[0] = write_archive(archive, args.archive_kib)
        if args.damaged_archive:
            with open(archive, "r+b") as damaged:
                damaged.seek(os.path.getsize(archive) // 2)
                damaged.write(b"\0damaged\0")
    sizes[1] = write_packages(os.path.join(patch, "packages"), args.packages_kib)
    sizes[2] = write_xz(os.path.join(patch, "indexdb.txz"), "index of the packages\n" * 64)
    sizes[3] = write_xz(os.path.join(patch, "quorhdpack_img.txz"), "hard-disk pack image\n" * 32)
    if args.sizes:
        sizes = args.sizes
    version = dict(PATCH_VERSION, unique=UNIQUE, extractsize=sizes[0], packageextractsize=sizes[1],
                   indexdbextractsize=sizes[2], quorhdpackimgextractsize=sizes[3])
    write(os.path.join(patch, "VERSION"), key_value_text(version))
    for name, text in map(pair, args.extra + args.unlisted):
        write(os.path.join(patch, name), text)
    for name in args.marker:
        write(os.path.join(patch, name), "")
    write_list(patch, {pair(text)[0] for text in args.unlisted})


def kib(text):
    """A size in KiB: a number, 0 or more."""
    value = int(text)
    if value < 0:
        raise ValueError(text)
    return value


def extract_sizes(text):
    """E,P,I,Q: four numbers, as VERSION holds them."""
    values = [int(size) for size in text.split(",")]
    if len(values) != 4:
        raise ValueError(text)
    return values


def write_device(args):
    write_system(args.root, dict(map(pair, args.conf)))
    write_patch(args.root + args.patch_dir, args)
    if args.chip:
        write_chip(args.root)
    if args.boot_image:
        write_boot_image(args.boot_image)
    if args.migration_copy:
        write_migration_copy(args.root + args.patch_dir, args.root + args.migration_copy + "/.quor/patch")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", metavar="ROOT", help="host directory that receives the device (created)")
    parser.add_argument("--updater", required=True, metavar="PROGRAM",
                        help="the program copied into the patch as its \"updater\" (build/bin/updater-sim)")
    parser.add_argument("--patch-dir", default="/volume1/upd@te", metavar="PATH",
                        help="where the patch lies, a path inside the sandbox (default: %(default)s)")
    parser.add_argument("--archive-kib", type=kib, default=256, metavar="N",
                        help="KiB of tar inside the system archive hda1.tgz (default: %(default)s)")
    parser.add_argument("--packages-kib", type=kib, default=48, metavar="N",
                        help="KiB of the packages folder (default: %(default)s)")
    parser.add_argument("--no-archive", action="store_true", help="a patch without hda1.tgz")
    parser.add_argument("--damaged-archive", action="store_true",
                        help="an hda1.tgz whose middle is overwritten, so that it cannot be decompressed")
    parser.add_argument("--sizes", type=extract_sizes, metavar="E,P,I,Q",
                        help="the four extracted sizes (KB) written into VERSION in place of the true ones")
    parser.add_argument("--extra", action="append", default=[], metavar="NAME=TEXT",
                        help="an own file of the patch holding TEXT, with its line in checksum.quor (repeatable)")
    parser.add_argument("--unlisted", action="append", default=[], metavar="NAME=TEXT",
                        help="an own file of the patch holding TEXT, without a line in checksum.quor (repeatable)")
    parser.add_argument("--marker", action="append", default=[], metavar="NAME",
                        help="an empty file in the patch, for example noflashupdate (repeatable)")
    parser.add_argument("--conf", action="append", default=[], metavar="KEY=VALUE",
                        help="a line of the installed system's rudorezi.conf, for example support_emmc_boot=yes "
                             "(repeatable)")
    parser.add_argument("--chip", action="store_true",
                        help="also the simulated flash chip: the six partitions of flash_chip.py make, unlocked")
    parser.add_argument("--boot-image", metavar="IMAGE",
                        help="also a boot partition: an ext2 image of 2 MiB at the host path IMAGE, with old images "
                             "and their checksum.quor")
    parser.add_argument("--migration-copy", metavar="ROOT",
                        help="also the System-Migration copy of the patch in ROOT/.quor/patch (ROOT a path inside "
                             "the sandbox, for example /volume1/root), as a full run leaves it")
    args = parser.parse_args()
    return tool_errors.run(parser, write_device, args)


if __name__ == "__main__":
    sys.exit(main())
