#!/usr/bin/env bash
# The command as the device's sendmail, through a link named sendmail in a scratch device root,
# against the real server: the programs that hand it their mail (cron's arguments and message,
# mail -s, git send-email), the message as the caller wrote it (a lone dot, ".." lines, 8-bit
# text, Bcc, no Date), the link down and then up (queued, then delivered once by the drain with
# its bytes unchanged), a refused recipient, empty input and a message beyond the bound; lines
# longer than a server takes, queued and drained; the drain's status when mails wait, one is
# refused for good, a file is damaged or a sent one cannot be deleted.
# Usage: sendmail_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
smtpmail="$build/tools/smtpmail"
[ -x "$smtpmail" ] || { echo "no command at $smtpmail"; exit 77; }

root=$(mktemp -d /tmp/smtpmail-sendmail-XXXXXX)
source "$src/tests/support/sink_server.sh"
trap 'stop_sink_server; chattr -i "$root"/outbox/* 2>/dev/null; rm -rf "$root"' EXIT
export SMTPMAIL_ROOT="$root"
mkdir -p "$root/usr/sbin" "$root/outbox" "$root/received" "$root/work"
ln -s "$smtpmail" "$root/usr/sbin/sendmail"
ln -s "$smtpmail" "$root/usr/sbin/mailq"
sendmail="$root/usr/sbin/sendmail"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

write_settings() {
  cat >"$root/smtp.ini" <<EOF
[SMTP]
CLIENT_NAME=ctrl.test
MAILSERVER_IP_ADDRESS=$address
USER=device
PASSWORD=s3cret
TIMEOUT=5
EOF
  chmod 600 "$root/smtp.ini"
}

start_sink_server "$root/work" "$root/received" --user device --password s3cret || exit 1
write_settings

# Every program run is bounded.
run() { timeout --kill-after=5 30 "$@"; }
# The newest mail the server stored: its number (0001, ...).
last_mail() { ls "$root/received" | sed -n 's/\.eml$//p' | sort | tail -n 1; }
received() { ls "$root/received" | grep -c '\.eml$'; }

# ---- cron: its own argument list and message ------------------------------------------------
printf 'From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@ctrl> /usr/local/bin/report\n'\
'MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n'\
'X-Cron-Env: <SHELL=/bin/sh>\n\nPumpe 3: \xc3\xbcberlastet\n' >"$root/work/cron.in"
run "$sendmail" -FCronDaemon -i -B8BITMIME -oem root <"$root/work/cron.in" 2>"$root/work/err"
status=$?
[ "$status" -eq 0 ] || fail "cron: exit $status: $(cat "$root/work/err")"
[ -s "$root/work/err" ] && fail "cron: standard error: $(cat "$root/work/err")"
m=$(last_mail)
grep -qx 'from root' "$root/received/$m.envelope" || fail "cron: envelope sender"
grep -qx 'to root' "$root/received/$m.envelope" || fail "cron: recipient"
grep -qx 'option BODY=8BITMIME' "$root/received/$m.envelope" || fail "cron: no BODY=8BITMIME"
size=$(stat -c %s "$root/received/$m.eml")
grep -qx "option SIZE=$size" "$root/received/$m.envelope" || fail "cron: SIZE is not $size"
# The caller's header and body as written, line ends CR LF; Date and Message-ID added.
python3 - "$root/work/cron.in" "$root/received/$m.eml" <<'EOF' || fail "cron: the message as received"
import re, sys
sent = open(sys.argv[1], "rb").read().replace(b"\n", b"\r\n")
got = open(sys.argv[2], "rb").read()
head, body = sent.split(b"\r\n\r\n", 1)
assert got.startswith(head + b"\r\n"), got
added = got[len(head) + 2:got.index(b"\r\n\r\n") + 2]
assert re.fullmatch(rb"Date: [^\r\n]+\r\nMessage-ID: <[^>]+@ctrl\.test>\r\n", added), added
assert got.endswith(b"\r\n\r\n" + body), got
EOF

# ---- the message as the caller wrote it: -t, Bcc, a lone dot, "..", 8-bit, no Date ----------
printf 'From: Plant <plant@ctrl.test>\nTo: Ann <ann@x.test>, ann@X.TEST\nCc: team: bob@x.test;\n'\
'Bcc: hidden@x.test,\n  second-hidden@x.test\nSubject: readings\n\n.\n..two dots\n\xe4 latin-1\nend\n' \
  >"$root/work/t.in"
run "$sendmail" -t -i <"$root/work/t.in" 2>"$root/work/err" || fail "-t: exit $?: $(cat "$root/work/err")"
m=$(last_mail)
[ "$(grep '^to ' "$root/received/$m.envelope" | tr '\n' ' ')" = \
  "to ann@x.test to bob@x.test to hidden@x.test to second-hidden@x.test " ] ||
  fail "-t: recipients $(grep '^to ' "$root/received/$m.envelope" | tr '\n' ' ')"
grep -qx 'from plant@ctrl.test' "$root/received/$m.envelope" || fail "-t: sender from From"
grep -qi 'hidden' "$root/received/$m.eml" && fail "-t: the Bcc field went out"
grep -q '^Date: ' "$root/received/$m.eml" || fail "-t: no Date added"
printf '\r\n.\r\n..two dots\r\n\xe4 latin-1\r\nend\r\n' >"$root/work/t.body"
tail -c "$(stat -c %s "$root/work/t.body")" "$root/received/$m.eml" | cmp -s - "$root/work/t.body" ||
  fail "-t: the body as received"

# Without -i a lone dot ends the message, as the sendmail interface has it.
printf 'Subject: dot\n\nbefore\n.\nafter\n' | run "$sendmail" -f plant@ctrl.test ann@x.test ||
  fail "lone dot: exit $?"
m=$(last_mail)
grep -q 'after' "$root/received/$m.eml" && fail "lone dot: the text after it went out"
grep -q 'before' "$root/received/$m.eml" || fail "lone dot: the text before it is missing"

# ---- mail -s (bsd-mailx) and git send-email, through the link -------------------------------
if command -v bsd-mailx >/dev/null; then
  printf 'set sendmail=%s\n' "$sendmail" >"$root/work/mailrc"
  before=$(received)
  echo 'disk 91% full' | MAILRC="$root/work/mailrc" run bsd-mailx -r plant@ctrl.test \
    -s 'disk alarm' ann@x.test 2>"$root/work/err" || fail "mail -s: exit $?: $(cat "$root/work/err")"
  [ "$(received)" -eq $((before + 1)) ] || fail "mail -s: no mail arrived"
  m=$(last_mail)
  grep -q '^Subject: disk alarm' "$root/received/$m.eml" || fail "mail -s: subject"
  grep -qx 'to ann@x.test' "$root/received/$m.envelope" || fail "mail -s: recipient"
else
  echo "bsd-mailx is not installed: mail -s not tried"
fi
if [ -x "$(git --exec-path)/git-send-email" ]; then
  repo="$root/work/repo"
  git init -q "$repo" && cd "$repo" &&
    echo 'limit=90' >pump.conf && git add pump.conf &&
    git -c user.name=Dev -c user.email=dev@ctrl.test commit -q -m 'Fix the pump' &&
    git format-patch -q -1 -o "$root/work/patches" && cd - >/dev/null
  before=$(received)
  run git -C "$repo" -c sendemail.sendmailcmd="$sendmail" send-email --quiet --confirm=never \
    --suppress-cc=all --from 'Dev <dev@ctrl.test>' --to ann@x.test --cc bob@x.test "$root/work/patches"/*.patch \
    >"$root/work/out" 2>"$root/work/err" || fail "git send-email: exit $?: $(cat "$root/work/err")"
  [ "$(received)" -eq $((before + 1)) ] || fail "git send-email: no mail arrived"
  m=$(last_mail)
  grep -q '^Subject: \[PATCH\] Fix the pump' "$root/received/$m.eml" || fail "git send-email: subject"
  [ "$(grep -c '^to ' "$root/received/$m.envelope")" -eq 2 ] || fail "git send-email: recipients"
else
  echo "git send-email is not installed: not tried"
fi

# No sender in the message or the arguments: SENDER of the settings gives it, and the From field.
{ cat "$root/smtp.ini"; echo 'SENDER=device@ctrl.test'; } >"$root/sender.ini"
chmod 600 "$root/sender.ini"
printf 'Subject: no sender\n\nx\n' | run "$sendmail" -i -C '\sender.ini' -F 'Pump 3' ann@x.test ||
  fail "SENDER: exit $?"
m=$(last_mail)
grep -qx 'from device@ctrl.test' "$root/received/$m.envelope" || fail "SENDER: envelope sender"
grep -q '^From: Pump 3 <device@ctrl.test>' "$root/received/$m.eml" || fail "SENDER: the From field"

# Delivery status notifications: taken, and left off for this server, which offers no DSN.
printf 'Subject: dsn\n\nx\n' |
  run "$sendmail" -i -N success,failure -R hdrs -V 'run+7' -f plant@ctrl.test ann@x.test \
    2>"$root/work/err" || fail "-N -R -V: exit $?: $(cat "$root/work/err")"
grep -q '^Subject: dsn' "$root/received/$(last_mail).eml" || fail "-N -R -V: not delivered"
run "$sendmail" -N sometimes ann@x.test </dev/null 2>"$root/work/err"
[ $? -eq 64 ] && grep -q -- '-N takes NEVER' "$root/work/err" || fail "-N sometimes: $(cat "$root/work/err")"

# ---- a refused recipient, empty input, a message beyond the bound, wrong usage ---------------
printf 'Subject: r\n\nx\n' | run "$sendmail" -i -f plant@ctrl.test refuse-rcpt@x.test 2>"$root/work/err"
status=$?
[ "$status" -eq 67 ] || fail "refused recipient: exit $status"
grep -q '550 5.1.1' "$root/work/err" || fail "refused recipient: the server's words: $(cat "$root/work/err")"
run "$sendmail" -i -f plant@ctrl.test ann@x.test </dev/null 2>"$root/work/err"
status=$?
[ "$status" -eq 65 ] || fail "empty input: exit $status"
grep -q 'empty' "$root/work/err" || fail "empty input: $(cat "$root/work/err")"
{ printf 'Subject: big\n\n'; head -c $((32 * 1024 * 1024)) /dev/zero | tr '\0' 'x'; } |
  run "$sendmail" -i -f plant@ctrl.test ann@x.test 2>"$root/work/err"
status=$?
[ "$status" -eq 65 ] || fail "beyond the bound: exit $status"
grep -q 'larger than 32 MiB' "$root/work/err" || fail "beyond the bound: $(cat "$root/work/err")"
run "$sendmail" -X ann@x.test </dev/null 2>"$root/work/err"
[ $? -eq 64 ] && grep -q '^usage: sendmail' "$root/work/err" || fail "unknown option: $(cat "$root/work/err")"
# An outbox that fills up while the message is written: 75, and nothing of it left.
if unshare -m true 2>/dev/null; then
  { printf 'Subject: big\n\n'; head -c 300000 /dev/zero | tr '\0' 'x' | fold -w 100; } >"$root/work/big.in"
  unshare -m -- bash -c 'mount -t tmpfs -o size=64k tmpfs "$1/outbox" &&
    timeout 30 "$2" -i -f plant@ctrl.test ann@x.test <"$1/work/big.in" 2>"$1/work/err"
    status=$?; ls -A "$1/outbox" >"$1/work/left"; exit $status' _ "$root" "$sendmail"
  status=$?
  [ "$status" -eq 75 ] || fail "full outbox: exit $status: $(cat "$root/work/err")"
  grep -q 'the medium is full' "$root/work/err" || fail "full outbox: $(cat "$root/work/err")"
  [ ! -s "$root/work/left" ] || fail "full outbox: left $(cat "$root/work/left")"
else
  echo "no mount namespace: the full outbox not tried"
fi
[ -z "$(ls "$root/outbox")" ] || fail "a refused or bad message left a file: $(ls -a "$root/outbox")"

# ---- the link down, then up: queued, then delivered once by the drain, bytes unchanged -------
old_address=$address
stop_sink_server
printf 'Subject: while down\nDate: Mon, 4 Jan 2027 07:00:00 +0000\n\nqueued\n.\n..\n' |
  run "$sendmail" -i -f plant@ctrl.test ann@x.test 2>"$root/work/err"
status=$?
[ "$status" -eq 0 ] || fail "link down: exit $status"
grep -Eq '^queued: cannot connect to .* \(\\outbox\\[0-9]{14}-[0-9]+-[0-9]+\.mail\)$' "$root/work/err" ||
  fail "link down: the queued line: $(cat "$root/work/err")"
[ "$(ls "$root/outbox" | wc -l)" -eq 1 ] || fail "link down: $(ls -a "$root/outbox")"
queued=$(ls "$root/outbox")
# A mail file of the first kind beside it, named to be drained after it: both go in one session.
run "$smtpmail" write '\outbox\zz-stored.mail' --settings '\smtp.ini' --from plant@ctrl.test \
  --to bob@x.test --subject 'stored' --body 'written while down' >/dev/null ||
  fail "write: exit $?"
run "$root/usr/sbin/mailq" >"$root/work/list" || fail "mailq: exit $?"
grep -q "^$queued  [0-9]*s  [0-9]* bytes  from plant@ctrl.test  to ann@x.test$" "$root/work/list" ||
  fail "mailq: $(cat "$root/work/list")"
grep -q "^zz-stored.mail  [0-9]*s  [0-9]* bytes  from plant@ctrl.test  to bob@x.test$" \
  "$root/work/list" || fail "mailq: the stored mail file: $(cat "$root/work/list")"
# The message as stored: what the drain must deliver byte for byte.
sed '1,/^$/d' "$root/outbox/$queued" >"$root/work/stored"
# The server again, at the same address, storing into a folder of its own (it counts anew).
mkdir "$root/received-later"
SINK_ADDRESS=$old_address start_sink_server "$root/work" "$root/received-later" --user device \
  --password s3cret || exit 1
run "$sendmail" -q 2>"$root/work/err" || fail "drain: exit $?: $(cat "$root/work/err")"
run "$sendmail" -q 2>"$root/work/err" || fail "second drain: exit $?: $(cat "$root/work/err")"
[ "$(ls "$root/received-later" | grep -c '\.eml$')" -eq 2 ] || fail "drain: not two mails delivered"
cmp -s "$root/work/stored" "$root/received-later/0001.eml" || fail "drain: the bytes changed"
grep -q '^Subject: stored' "$root/received-later/0002.eml" || fail "drain: the stored mail file"
[ "$(cat "$root/received-later"/*.envelope | grep -c '^session 1$')" -eq 2 ] ||
  fail "drain: the two kinds did not go in one session"
[ -z "$(ls "$root/outbox")" ] || fail "drain: the outbox is not empty"

# ---- lines longer than a server takes, queued and drained: the mail arrives, folded -----------
# The server (aiosmtpd) refuses a line beyond 1,000 octets with "500 Line too long" for good: a
# message holding one must be stored within the limit, or the drain deletes it undelivered.
python3 - "$root/work/long.in" <<'EOF'
import sys
words = " ".join("w%04d" % i for i in range(200))  # 1,199 characters with blanks
open(sys.argv[1], "wb").write(
    b"From: Plant <plant@ctrl.test>\nTo: ann@x.test\nSubject: cron output\n"
    + b"X-Words: " + words.encode() + b"\nX-Long: " + b"x" * 1200 + b"\n\n"
    + b"L" * 5000 + b"\n" + b"e" * 998 + b"\nend\n")
EOF
stop_sink_server
run "$sendmail" -t -i <"$root/work/long.in" 2>"$root/work/err"
status=$?
[ "$status" -eq 0 ] && grep -q '^queued: ' "$root/work/err" ||
  fail "long lines: exit $status: $(cat "$root/work/err")"
printf 'Subject: to a refused recipient\n\nx\n' |
  run "$sendmail" -i -f plant@ctrl.test refuse-rcpt@x.test 2>"$root/work/err" ||
  fail "refused, queued: exit $?: $(cat "$root/work/err")"
refused=$(grep -o '[0-9]\{14\}-[0-9]*-[0-9]*\.mail' "$root/work/err")
# Mails that wait for a later run: 75, and silent, as cron wants it.
run "$sendmail" -q 2>"$root/work/err"
status=$?
[ "$status" -eq 75 ] && [ ! -s "$root/work/err" ] ||
  fail "drain while down: exit $status: $(cat "$root/work/err")"
mkdir "$root/received-third"
SINK_ADDRESS=$old_address start_sink_server "$root/work" "$root/received-third" --user device \
  --password s3cret || exit 1
# A mail refused for good is gone: 67 (as a send's), not 75, with the server's words.
run "$sendmail" -q 2>"$root/work/err"
status=$?
[ "$status" -eq 67 ] || fail "drain, a refused recipient: exit $status: $(cat "$root/work/err")"
grep -q "$refused: .*550 5\.1\.1.*deleted, since sending it again cannot help" "$root/work/err" ||
  fail "drain, a refused recipient: $(cat "$root/work/err")"
[ -z "$(ls "$root/outbox")" ] || fail "drain, a refused recipient: left $(ls "$root/outbox")"
run "$sendmail" -q 2>"$root/work/err" || fail "drain of an empty outbox: exit $?: $(cat "$root/work/err")"
[ "$(ls "$root/received-third" | grep -c '\.eml$')" -eq 1 ] || fail "long lines: not delivered"
python3 - "$root/received-third/0001.eml" <<'EOF' || fail "long lines: the mail as received"
import email, email.policy, sys
raw = open(sys.argv[1], "rb").read()
assert max(len(line) for line in raw.split(b"\r\n")) <= 998, "a line beyond 998 octets"
message = email.message_from_bytes(raw, policy=email.policy.default)
assert message["X-Words"] == " ".join("w%04d" % i for i in range(200)), message["X-Words"]
assert message["X-Long"].replace(" ", "") == "x" * 1200, message["X-Long"]
body = message.get_content().replace("\r\n", "\n")
assert body.replace("\n ", "") == "L" * 5000 + "\n" + "e" * 998 + "\nend\n", body
EOF

# A mail file that no run can send: kept and named, 65.
printf 'not a mail file\n' >"$root/outbox/zz-damaged.mail"
run "$sendmail" -q 2>"$root/work/err"
status=$?
[ "$status" -eq 65 ] && grep -q 'zz-damaged\.mail: damaged' "$root/work/err" &&
  [ -f "$root/outbox/zz-damaged.mail" ] || fail "drain, a damaged file: exit $status: $(cat "$root/work/err")"
rm -f "$root/outbox/zz-damaged.mail"
# A sent mail whose file cannot be deleted would go again with the next run: 74, and named.
run "$smtpmail" write '\outbox\zz-stuck.mail' --settings '\smtp.ini' --from plant@ctrl.test \
  --to bob@x.test --subject 'stuck' --body 'x' >/dev/null || fail "write: exit $?"
if chattr +i "$root/outbox/zz-stuck.mail" 2>/dev/null; then
  run "$sendmail" -q 2>"$root/work/err"
  status=$?
  chattr -i "$root/outbox/zz-stuck.mail"
  [ "$status" -eq 74 ] && grep -q 'zz-stuck\.mail: sent, but its file could not be deleted' "$root/work/err" ||
    fail "drain, a file that cannot be deleted: exit $status: $(cat "$root/work/err")"
else
  echo "no immutable attribute here: the file that cannot be deleted not tried"
fi
rm -f "$root/outbox/zz-stuck.mail"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "sendmail: every case passed"
