#!/usr/bin/env bash
# Runs whole mails end to end under valgrind's memcheck with the smtpmail CLI of the build: one
# sent at once (AUTH, a binary attachment, the activity log on) and one stored and then sent from
# its mail file, both to a real SMTP server, then one over STARTTLS with a certificate checked
# against a CA that the script makes. Any memory error, or a leak that is definitely or
# indirectly lost, fails the test; memory that the process keeps for its whole life (the
# process-wide tables that are never torn down) is not a leak.
# Skipped (exit 77) when valgrind is missing, in a sanitizer build, whose runtime valgrind
# cannot run under, and in a cross build, whose programs run under an emulator.
# Usage: valgrind_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
cli="$build/tools/smtpmail"

if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed: skipped"
  exit 77
fi
if grep -q '^SMTPMAIL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "a sanitizer build does not run under valgrind: skipped"
  exit 77
fi
if grep -q '^CMAKE_TOOLCHAIN_FILE:' "$build/CMakeCache.txt"; then
  echo "a cross build's programs do not run under this machine's valgrind: skipped"
  exit 77
fi
[ -x "$cli" ] || { echo "no CLI at $cli"; exit 1; }

work=$(mktemp -d /tmp/smtpmail-valgrind-XXXXXX)
source "$src/tests/support/sink_server.sh"
cleanup() {
  stop_sink_server
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/PermStore" "$work/mail"
start_sink_server "$work" "$work/mail"

printf '[SMTP]\nCLIENT_NAME=valgrind\nMAILSERVER_IP_ADDRESS=%s\nUSER=user\nPASSWORD=secret\nTIMEOUT=60\n' \
  "$address" >"$work/root/smtp.ini"
printf '[SMTP]\nLOG=true\n' >"$work/root/PermStore/v5Log.ini"
# 96 KiB of binary: the attachment goes out in many base64 chunks.
head -c 98304 /dev/urandom >"$work/root/data.bin"
export SMTPMAIL_ROOT="$work/root"

# Runs the CLI under memcheck; the run fails on a non-zero exit of the CLI and on any error that
# memcheck reports (exit 99, with its log shown). Each run is bounded (exit 124 when it did not end
# within 90 s, some twenty-five times what it takes), so that a hang fails here, named, before
# ctest's time-out of the whole script.
checked() {
  local name=$1; shift
  local status=0
  timeout --kill-after=5 90 valgrind --tool=memcheck --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --error-exitcode=99 --num-callers=30 \
    --log-file="$work/$name.valgrind" \
    "$cli" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "smtpmail $name under valgrind: exit status $status"
    cat "$work/$name.out" "$work/$name.err" "$work/$name.valgrind"
    exit 1
  fi
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$work/$name.valgrind" | sed "s/^/$name: /"
}

mail=(--settings '\smtp.ini' --from 'device@valgrind.test' --to 'a@valgrind.test;b@valgrind.test'
      --subject 'Checked by memcheck' --body 'Line one.
Line two.' --attach '\data.bin' --type binary)
checked send send "${mail[@]}"
checked write write "$work/root/stored.mail" "${mail[@]}"
checked send-file send-file "$work/root/stored.mail"
[ ! -e "$work/root/stored.mail" ] || { echo "the mail file was sent but not deleted"; exit 1; }

# Both mails arrived whole: logged in, to both recipients, the attachment byte for byte.
for _ in $(seq 100); do [ "$(ls "$work"/mail/*.envelope 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
count=$(ls "$work"/mail/*.eml 2>/dev/null | wc -l)
[ "$count" -eq 2 ] || { echo "the server received $count mails, not 2"; cat "$work/server.log"; exit 1; }
want=$(sha256sum "$work/root/data.bin" | cut -d' ' -f1)
for n in 0001 0002; do
  grep -qx 'login user' "$work/mail/$n.envelope"
  grep -qx 'to b@valgrind.test' "$work/mail/$n.envelope"
  /usr/bin/python3 "$src/tests/support/parse_mail.py" "$work/mail/$n.eml" |
    grep -q "size=98304 sha256=$want" || { echo "mail $n: the attachment differs"; exit 1; }
done
# The activity log wrote a row per mail through the database device.
rows=$(/usr/bin/python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM v5Log").fetchone()[0])' \
  "$work/root/PermStore/DbEngine.db")
[ "$rows" -eq 2 ] || { echo "the activity log holds $rows rows, not 2"; exit 1; }
# The same mail over STARTTLS: the TLS layer's memory as well, the certificate checked.
stop_sink_server
tls_address="127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
certs="$work/certs"
mkdir -p "$certs" "$work/tls-mail"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/ca.key" \
  -out "$certs/ca.pem" -days 2 -subj "/CN=valgrind test CA" \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$certs/server.key" \
  -out "$certs/server.csr" -subj "/CN=valgrind test server" 2>/dev/null
printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$tls_address" >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -set_serial 7 -days 2 -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null
SINK_ADDRESS=$tls_address start_sink_server "$work" "$work/tls-mail" --tls starttls \
  --cert "$certs/server.pem" --key "$certs/server.key"
printf '[SMTP]\nCLIENT_NAME=valgrind\nMAILSERVER_IP_ADDRESS=%s\nUSER=user\nPASSWORD=secret\nTIMEOUT=60\nTLS=starttls\nTLS_CA_FILE=%s\n' \
  "$address" "$certs/ca.pem" >"$work/root/smtp-tls.ini"
tls_mail=(--settings '\smtp-tls.ini' "${mail[@]:2}")
checked send-tls send "${tls_mail[@]}"
for _ in $(seq 100); do [ -e "$work/tls-mail/0001.envelope" ] && break; sleep 0.1; done
grep -qx 'login user' "$work/tls-mail/0001.envelope" || { echo "no mail over STARTTLS"; exit 1; }
/usr/bin/python3 "$src/tests/support/parse_mail.py" "$work/tls-mail/0001.eml" |
  grep -q "size=98304 sha256=$want" || { echo "the mail over STARTTLS: the attachment differs"; exit 1; }
echo "memcheck: 3 mails end to end (send, write, send-file, send over STARTTLS) without errors or leaks"
exit 0
