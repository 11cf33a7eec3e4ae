#!/usr/bin/env bash
# The built-in script that --verbose prints for each kind of link: the output
# kind and the layout options choose it, and the text between the separator
# lines must be that script whole. Each printed script is reduced to a
# listing (header line, then one statement per line) and compared with the
# hand-checked listings of the unit tests.
set -uo pipefail
: "${QK_SOURCE_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
golden="$QK_SOURCE_DIR/tests/unit/linker/golden"

# The listing of a script: comments dropped, blanks collapsed, one statement
# per line; an output section on one line with its contents.
cat >"$tmp/listing.py" <<'PY'
import re, sys
text = sys.stdin.read()
header, _, body = text.partition('\n')
body = ' '.join(re.sub(r'/\*.*?\*/', ' ', body, flags=re.S).split())
out = [header]
cur = ''
paren = brace = 0
in_sections = False
i = 0
while i < len(body):
    c = body[i]
    i += 1
    if c == ' ' and not cur:
        continue
    cur += c
    if c == '(':
        paren += 1
    elif c == ')':
        paren -= 1
        if paren == 0 and not in_sections:
            if body[i:i + 1] == ';':
                cur += ';'
                i += 1
            out.append(cur)
            cur = ''
    elif c == '{':
        brace += 1
        if not in_sections and cur == 'SECTIONS {':
            out.append(cur)
            cur = ''
            in_sections = True
    elif c == '}':
        brace -= 1
        if brace <= 1:
            out.append(cur)
            cur = ''
        if brace == 0:
            in_sections = False
    elif c == ';' and in_sections and paren == 0 and brace == 1:
        out.append(cur)
        cur = ''
if cur:
    out.append('<left over> ' + cur)
print('\n'.join(out))
PY

separator="=================================================="

# check NAME GOLDEN [SED] -- ARGS...: qk --verbose ARGS prints the script of
# that listing (after the sed edits, for the other emulations).
check() {
  local name=$1 listing=$2 edits=$3
  shift 4
  qk --verbose "$@" >"$tmp/out" 2>"$tmp/err"
  local rc=$?
  if [[ $rc != 0 || -s $tmp/err ]]; then
    fail "$name: status $rc, stderr $(cat "$tmp/err")"
    return
  fi
  # The script stands between the line after "using internal linker script:"
  # and the next separator.
  awk -v sep="$separator" '
    /^using internal linker script:$/ { state = 1; next }
    state == 1 && $0 == sep { state = 2; next }
    state == 2 && $0 == sep { exit }
    state == 2 { print }' "$tmp/out" >"$tmp/script"
  if [[ ! -s $tmp/script ]]; then
    fail "$name: no built-in script printed"
    return
  fi
  python3 "$tmp/listing.py" <"$tmp/script" >"$tmp/got"
  sed -e "$edits" "$golden/$listing" >"$tmp/want"
  diff -u "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "$name: script differs"$'\n'"$(head -n 20 "$tmp/diff")"
}

little64=''
word32='s/elf64-littleriscv/elf32-littleriscv/g; s|64 / 8|32 / 8|g; s/>= 16 ? 16 : 0/>= 8 ? 8 : 0/'
big64='s/elf64-littleriscv/elf64-bigriscv/g'

# Combreloc is on unless -z nocombreloc turns it off.
check "no options" script-combreloc.txt "$little64" -- 
check "-z nocombreloc" script-default.txt "$little64" -- -z nocombreloc
check "-pie" script-pie-combreloc.txt "$little64" -- -pie
check "-shared" script-shared-combreloc.txt "$little64" -- -shared
check "-r" script-r.txt "$little64" -- -r
check "-Ur" script-Ur.txt "$little64" -- -Ur
check "-N" script-omagic.txt "$little64" -- -N
check "-n" script-nmagic.txt "$little64" -- -n
check "-z relro -z now" script-combreloc-relro-now.txt "$little64" -- -z relro -z now
check "-z separate-code" script-combreloc-separate-code.txt "$little64" -- -z separate-code
check "-z separate-code --rosegment" script-combreloc-separate-code-rosegment.txt "$little64" -- \
  -z separate-code --rosegment
check "-z separate-code -z now (relro not needed)" script-combreloc-separate-code-relro-now.txt \
  "$little64" -- -z separate-code -z norelro -z now
check "-pie everything" script-pie-combreloc-separate-code-relro-now-rosegment.txt "$little64" -- \
  -pie -z separate-code -z relro -z now --rosegment
check "-shared -z nocombreloc -z separate-code" script-shared-separate-code.txt "$little64" -- \
  -shared -z nocombreloc -z separate-code
check "-pie -z nocombreloc" script-pie.txt "$little64" -- -pie -z nocombreloc
check "elf32lriscv -shared" script-shared-combreloc.txt "$word32" -- -m elf32lriscv -shared
check "elf32lriscv" script-combreloc.txt "$word32" -- -m elf32lriscv
check "elf32lriscv -z relro -z now" script-combreloc-relro-now.txt "$word32" -- \
  -m elf32lriscv -z relro -z now
check "elf64briscv -r" script-r.txt "$big64" -- -m elf64briscv -r

if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "verbose_scripts: ok"
