#!/usr/bin/env bash
# The first command of the README, run on this build: three mails received, three log rows.
# Usage: demo_test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
# Bounded, so that a hang fails here, named, rather than at ctest's time-out; timeout(1) ends the
# demo's whole process group, its server included.
out=$(timeout --kill-after=5 90 bash "$src/scripts/demo" "$1" 2>&1) || {
  status=$?
  echo "$out"
  [ "$status" -eq 124 ] && echo "the demo did not end within 90 s"
  echo "the demo failed"
  exit 1
}
[ "$(tail -n 1 <<<"$out")" = "demo: 3 mails received, 3 log rows: OK" ] || { echo "$out"; exit 1; }
# Nothing for a user to read past: no warning (its settings file is private) and no failure line.
if grep -E 'warning|Error|CreateFile|RegisterDevice' <<<"$out"; then
  echo "$out"; echo "a warning or failure line in the demo"; exit 1
fi
grep -q 'sha256 equal to the original' <<<"$out" || { echo "$out"; exit 1; }
# The folded Content-Type of the mail with the attachment, shown on two lines as received.
grep -qx '  Content-Type: multipart/mixed;' <<<"$out" || { echo "$out"; exit 1; }
if grep -qF '\r\n' <<<"$out"; then echo "$out"; echo "a line end shown escaped"; exit 1; fi
echo "demo: 3 mails received, 3 log rows, attachment intact"
