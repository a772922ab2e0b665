#!/bin/sh
# fuzz/seeds-service_cfg_fuzzer.sh DIR: the unit tests' service configuration files, one seed each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 - "$here/../tests/unit/service_cfg_fixtures.h" "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for n, body in enumerate(re.findall(r'R"json\((.*?)\)json"', text, re.S)):
    open("%s/fixture-%02d" % (sys.argv[2], n), "w").write(body)
PY
