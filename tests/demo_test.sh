#!/usr/bin/env bash
# The first command of the README, run on this build: three mails received, three log rows.
# Usage: demo_test.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(bash "$src/scripts/demo" "$1" 2>&1) || { echo "$out"; echo "the demo failed"; exit 1; }
grep -q '^=== 3 mails received, 3 log rows$' <<<"$out" || { echo "$out"; exit 1; }
grep -q 'sha256 equal to the original' <<<"$out" || { echo "$out"; exit 1; }
# The folded Content-Type of the mail with the attachment, shown on two lines as received.
grep -qx '  Content-Type: multipart/mixed;' <<<"$out" || { echo "$out"; exit 1; }
if grep -qF '\r\n' <<<"$out"; then echo "$out"; echo "a line end shown escaped"; exit 1; fi
echo "demo: 3 mails received, 3 log rows, attachment intact"
