#!/usr/bin/env bash
# CTF links of inputs as others make them: partial links linked again with
# shared-when-duplicated types, a broken dictionary among good ones, compiler
# layouts kept exactly, one ".ctf" for many relocatable inputs.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
PYTHONDONTWRITEBYTECODE=1 python3 "$QK_SOURCE_DIR/tests/e2e/ctf_link_inputs_check.py" || failures=$((failures + 1))
exit $((failures > 0))
