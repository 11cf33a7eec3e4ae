#!/usr/bin/env bash
# CTF linking: inputs' CTF merged and deduplicated into the output's .ctf in
# every link mode, checked with the independent test decoder.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
python3 "$QK_SOURCE_DIR/tests/e2e/ctf_link_check.py" || failures=$((failures + 1))
exit $((failures > 0))
