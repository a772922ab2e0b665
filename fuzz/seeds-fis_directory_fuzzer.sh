#!/bin/sh
# Seeds of the FIS directory reader: the directory window of the tests' generated chip, cut
# before its end mark, and empty.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../tests/tools/flash_chip.py" fis "$dir/six-entries"
head -c 1536 "$dir/six-entries" > "$dir/no-end-mark"
head -c 1792 "$dir/six-entries" | tail -c 256 > "$dir/empty"
