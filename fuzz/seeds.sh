#!/bin/sh
# fuzz/seeds.sh TARGET DIR: writes TARGET's seed inputs into DIR, from the tests' own fixtures.
set -eu
target=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
seed() { printf '%b' "$2" > "$dir/$1"; }

case "$target" in
key_value_fuzzer)
    # key, value, flags and file bytes are read in that order; plain files make useful seeds too
    seed plain 'buildnumber\n7321\n\001majorversion="7"\nbuildnumber="7321"\nunique="quor_kestrel"\n'
    seed rules 'k\nv\n\000#c=1\n;k=2\n k = " a b " \nk=\nempty=""\nblank=  \n"q"=x\nk==x=y\n=z\n'
    seed section 'a\nb\n\001[global]\na=1\n[other]\na=2\n'
    ;;
list_fuzzer)
    seed grow '\000\200\002hello\002\002world\002\000\377\010\010\007\002\004\001\005\002'
    seed sorted '\001\000\002b\002\002A\002\002c\002\006A\007\377'
    ;;
volume_path_fuzzer)
    for path in /volume1 /volume12/share /volumeX3 /volumeUSB2/usbshare1 /volumeSATA1 /volumeGluster4 \
        /volume1.snap_3/dir /volumeUSB1/usbshare1-2/dir /volumeSATA/satashare1-2/dir /volumeSATA/satashare/dir \
        /volumeSATA1/satashare/dir /volume1abc; do
        printf '%s' "$path" > "$dir/$(printf '%s' "$path" | tr '/.' '__')"
    done
    ;;
pkgseal_fuzzer)
    # signatures over the files the fuzzer lays out itself (same names, same bytes)
    work=$(mktemp -d)
    printf 'alpha\n' > "$work/alpha"
    printf 'beta\n' > "$work/beta"
    (cd "$work" && /usr/bin/python3 "$here/../tests/pkgseal/pkgseal_signer.py" corpus "$dir" alpha beta)
    rm -rf "$work"
    ;;
cksum_list_fuzzer)
    # lists of the directory that the fuzzer lays out itself with the same generator ("--example"):
    # other sample offsets, a last line without its line end, no trailer
    work=$(mktemp -d)
    fixture() {
        name=$1
        shift
        /usr/bin/python3 "$here/../tests/tools/cksum_fixture.py" "$work/$name" --example "$@"
    }
    for n in 1 2 3; do
        fixture "seed$n" --seed "$n"
        cp "$work/seed$n/checksum.quor" "$dir/example-seed$n"
    done
    fixture open --no-final-newline
    cp "$work/open/checksum.quor" "$dir/example-last-line-open"
    sed '$d' "$work/seed1/checksum.quor" > "$dir/example-no-trailer"
    rm -rf "$work"
    ;;
*)
    [ ! -x "$here/seeds-$target.sh" ] || "$here/seeds-$target.sh" "$dir"
    ;;
esac
