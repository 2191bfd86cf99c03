#!/usr/bin/env bash
# A mail file that is reported written has been flushed to storage: under strace, the descriptor
# of the new mail file sees an fsync before it is closed, and `smtpmail write` exits with 0.
# Usage: mail_file_fsync_test.sh BUILD_DIR   (exit status 77: strace is not installed)
set -euo pipefail
build=$(cd "$1" && pwd)
command -v strace >/dev/null || { echo "strace is not installed: skipped"; exit 77; }
work=$(mktemp -d /tmp/smtpmail-fsync-XXXXXX)
trap 'rm -rf "$work"' EXIT

mail="$work/stored.mail"
# LeakSanitizer stops the program with ptrace at its exit, which strace already holds.
ASAN_OPTIONS=detect_leaks=0 strace -f -o "$work/calls" -e trace=openat,fsync,fdatasync,close \
  "$build/tools/smtpmail" write "$mail" --settings "$work/smtp.ini" --from a@x.test \
  --to b@x.test --subject Test --body Hello
[ -s "$mail" ] || { echo "no mail file written"; exit 1; }

# The descriptor that opened the mail file, then what happened to it until it was closed.
fd=$(grep -E "openat\(.*\"$mail\".*O_CREAT.* = [0-9]+$" "$work/calls" | sed -E 's/.* = ([0-9]+)$/\1/' | head -n 1)
[ -n "$fd" ] || { echo "the mail file's open is not in the trace:"; cat "$work/calls"; exit 1; }
after=$(sed -n "/\"$(printf '%s' "$mail" | sed 's/[\/&]/\\&/g')\".* = $fd\$/,\$p" "$work/calls")
synced=$(printf '%s\n' "$after" | grep -nE "f(data)?sync\($fd\) += 0" | head -n 1 | cut -d: -f1)
closed=$(printf '%s\n' "$after" | grep -nE "close\($fd\) += 0" | head -n 1 | cut -d: -f1)
if [ -z "$synced" ] || [ -z "$closed" ] || [ "$synced" -gt "$closed" ]; then
  echo "the mail file (descriptor $fd) was not flushed before it was closed:"
  printf '%s\n' "$after"
  exit 1
fi
echo "fsync($fd) before close($fd)"
