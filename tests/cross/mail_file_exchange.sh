#!/usr/bin/env bash
# A mail file is the same on every controller: the command of a cross build (run under qemu-user)
# and the command of a build for this machine write the same mail, with a binary attachment,
# into two files that must be equal byte for byte; then each sends the file that the other
# wrote to a real SMTP server, and both mails arrive whole, the attachment equal to the
# original, and both files are deleted after the send.
# Usage: mail_file_exchange.sh BUILD_DIR PEER_BUILD_DIR
set -euo pipefail
ours="$(cd "$1" && pwd)/tools/smtpmail"
peer="$(cd "$2" && pwd)/tools/smtpmail"
src=$(cd "$(dirname "$0")/../.." && pwd)
for cli in "$ours" "$peer"; do
  [ -x "$cli" ] || { echo "no smtpmail command at $cli"; exit 1; }
done

work=$(mktemp -d /tmp/smtpmail-exchange-XXXXXX)
source "$src/tests/support/sink_server.sh"
cleanup() {
  stop_sink_server
  rm -rf "$work"
}
trap cleanup EXIT

export SMTPMAIL_ROOT="$work/root"
mkdir -p "$SMTPMAIL_ROOT/outbox" "$SMTPMAIL_ROOT/data" "$work/received"
# Past 64 KiB, so that the attachment is sent in more than one chunk, and not a multiple of 3.
head -c 200003 /dev/urandom >"$SMTPMAIL_ROOT/data/readings.bin"
start_sink_server "$work" "$work/received" --user device --password s3cret
printf '[SMTP]\nCLIENT_NAME=exchange\nMAILSERVER_IP_ADDRESS=%s\nUSER=device\nPASSWORD=s3cret\nTIMEOUT=30\n' \
  "$address" >"$SMTPMAIL_ROOT/smtp.ini"
chmod 600 "$SMTPMAIL_ROOT/smtp.ini"

bounded() {
  local status=0
  timeout --kill-after=5 60 "$@" || status=$?
  [ "$status" -eq 0 ] || { echo "$*: exit status $status (124: it did not end within 60 s)"; exit 1; }
}
write() { # CLI FILE
  bounded "$1" write "\\outbox\\$2" --settings '\smtp.ini' --from controller@plant.test \
    --to 'ops@plant.test;night@plant.test' --subject "Stored by $2" --body 'Readings attached.' \
    --attach '\data\readings.bin' --type binary --content 'kept behind the mail'
}
write "$ours" ours.mail
write "$peer" peer.mail
# The subjects differ by the file's name: the same length, so only those bytes may differ.
[ "$(stat -c %s "$SMTPMAIL_ROOT/outbox/ours.mail")" -eq "$(stat -c %s "$SMTPMAIL_ROOT/outbox/peer.mail")" ] ||
  { echo "the two mail files differ in length"; exit 1; }
{ cmp -l "$SMTPMAIL_ROOT/outbox/ours.mail" "$SMTPMAIL_ROOT/outbox/peer.mail" || true; } | awk '
  { n++ } END { if (n > 4) { print n " bytes differ beyond the subject"; exit 1 } }'

bounded "$peer" send-file '\outbox\ours.mail' >/dev/null
bounded "$ours" send-file '\outbox\peer.mail' >/dev/null
for f in ours.mail peer.mail; do
  [ ! -e "$SMTPMAIL_ROOT/outbox/$f" ] || { echo "$f was not deleted after the send"; exit 1; }
done

for _ in $(seq 100); do [ "$(ls "$work"/received/*.envelope 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
want=$(sha256sum "$SMTPMAIL_ROOT/data/readings.bin" | cut -d' ' -f1)
count=0
for eml in "$work"/received/*.eml; do
  count=$((count + 1))
  grep -q '^Subject: Stored by \(ours\|peer\)\.mail' "$eml" || { echo "$eml: no subject"; exit 1; }
  /usr/bin/python3 "$src/tests/support/parse_mail.py" "$eml" | grep -q "filename=readings.bin.*sha256=$want" ||
    { echo "$eml: the attachment differs from the original"; exit 1; }
done
[ "$count" -eq 2 ] || { echo "the server received $count mails, not 2"; exit 1; }
echo "mail files: written alike by both builds, each sent by the other, 2 mails intact"
