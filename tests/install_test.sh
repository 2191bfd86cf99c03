#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a small consumer against the installed package
# twice (CMake's find_package and pkg-config), and sends a mail with each to a real SMTP server.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/smtpmail-install-XXXXXX)
source "$src/tests/support/sink_server.sh"
cleanup() {
  stop_sink_server
  rm -rf "$work"
}
trap cleanup EXIT

flags=()
if grep -q '^SMTPMAIL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  flags=(-fsanitize=address,undefined) # the installed library needs the sanitizer runtime
fi

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in lib/libsmtpmail.so include/smtpmail/mail_content.h include/smtpmail/mail_status_text.h \
         bin/smtpmail lib/cmake/smtpmail/smtpmailConfig.cmake lib/pkgconfig/smtpmail.pc; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# The manual's line: the library's folder as the program's run path, so that it starts without
# LD_LIBRARY_PATH.
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
c++ -std=c++20 "${flags[@]}" "$src/tests/consumer/consumer.cpp" -o "$work/pkgconfig-consumer" \
  $(pkg-config --cflags --libs smtpmail) -Wl,-rpath,$(pkg-config --variable=libdir smtpmail)

# A real server on a loopback address of its own.
mkdir -p "$work/root" "$work/mail"
start_sink_server "$work" "$work/mail"

printf '[SMTP]\nCLIENT_NAME=consumer\nMAILSERVER_IP_ADDRESS=%s\nUSER=user\nPASSWORD=secret\nTIMEOUT=20\n' \
  "$address" >"$work/root/smtp.ini"
export SMTPMAIL_ROOT="$work/root"
# Each consumer is bounded, so that a hang fails here, named, rather than at ctest's time-out.
for consumer in "$work/cmake-build/consumer" "$work/pkgconfig-consumer"; do
  status=0
  timeout --kill-after=5 60 "$consumer" '\smtp.ini' || status=$?
  [ "$status" -eq 0 ] || { echo "$consumer: exit status $status (124: it did not end within 60 s)"; exit 1; }
done

for _ in $(seq 100); do [ "$(ls "$work"/mail/*.envelope 2>/dev/null | wc -l)" -ge 2 ] && break; sleep 0.1; done
count=$(ls "$work"/mail/*.eml 2>/dev/null | wc -l)
[ "$count" -eq 2 ] || { echo "the server received $count mails, not 2"; exit 1; }
grep -q '^Subject: Sent by an installed consumer' "$work"/mail/0001.eml
grep -q '^login user$' "$work"/mail/0001.envelope
echo "installed package: 2 consumers built and sent their mails"
exit 0
