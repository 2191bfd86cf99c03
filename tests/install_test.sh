#!/usr/bin/env bash
# Installs the build into a scratch prefix, builds a small consumer in C++ and one in C99 (with the
# C compiler, through the C interface) against the installed package, each twice (CMake's
# find_package, its programs installed in a prefix of their own, and pkg-config), and sends mails
# with each to a real SMTP server.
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
for f in lib/libsmtpmail.so lib/libsmtpmail_dbengine.so lib/libsmtpmail_tls.so \
         include/smtpmail/mail_content.h include/smtpmail/mail_status_text.h \
         include/smtpmail/smtpmail.h bin/smtpmail lib/cmake/smtpmail/smtpmailConfig.cmake \
         lib/pkgconfig/smtpmail.pc; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# A cross build's consumers are built with its own toolchain, and run as its tests are.
toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$build/CMakeCache.txt")
cross=$(sed -n 's/^SMTPMAIL_CROSS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
cxx=c++
cc=cc
[ -z "$cross" ] || { cxx=${cross}g++; cc=${cross}gcc; }
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} -DCMAKE_CXX_FLAGS="${flags[*]}" \
  -DCMAKE_C_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# Run from where they are installed, away from their build tree's run path.
cmake --install "$work/cmake-build" --prefix "$work/consumers" >/dev/null
# The manual's line: the library's folder as the program's run path, so that it starts without
# LD_LIBRARY_PATH.
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
"$cxx" -std=c++20 "${flags[@]}" "$src/tests/consumer/consumer.cpp" -o "$work/pkgconfig-consumer" \
  $(pkg-config --cflags --libs smtpmail) -Wl,-rpath,$(pkg-config --variable=libdir smtpmail)
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror "${flags[@]}" "$src/tests/consumer/consumer.c" \
  -o "$work/pkgconfig-consumer-c" $(pkg-config --cflags --libs smtpmail) \
  -Wl,-rpath,$(pkg-config --variable=libdir smtpmail)

# A real server on a loopback address of its own.
mkdir -p "$work/root" "$work/mail"
start_sink_server "$work" "$work/mail"

printf '[SMTP]\nCLIENT_NAME=consumer\nMAILSERVER_IP_ADDRESS=%s\nUSER=user\nPASSWORD=secret\nTIMEOUT=20\n' \
  "$address" >"$work/root/smtp.ini"
export SMTPMAIL_ROOT="$work/root"
# Each client is bounded, so that a hang fails here, named, rather than at ctest's time-out. The
# first sends with the activity log off; then, with it on, the library loads the database
# driver's shared object, installed beside it, and so does the installed command, which links
# the library statically.
bounded() {
  local status=0
  timeout --kill-after=5 60 "$@" >/dev/null || status=$?
  [ "$status" -eq 0 ] || { echo "$1: exit status $status (124: it did not end within 60 s)"; exit 1; }
}
bounded "$work/consumers/bin/consumer" '\smtp.ini'
mkdir -p "$work/root/PermStore"
printf '[SMTP]\nLOG=true\n' >"$work/root/PermStore/v5Log.ini"
bounded "$work/pkgconfig-consumer" '\smtp.ini'
bounded "$work/consumers/bin/consumer_c" '\smtp.ini' '\stored-1.mail'
bounded "$work/pkgconfig-consumer-c" '\smtp.ini' '\stored-2.mail'
bounded "$work/prefix/bin/smtpmail" send --settings '\smtp.ini' --from a@dev.example \
  --to b@dev.example --subject 'Logged by the installed command' --body 'text'

for _ in $(seq 100); do [ "$(ls "$work"/mail/*.envelope 2>/dev/null | wc -l)" -ge 19 ] && break; sleep 0.1; done
count=$(ls "$work"/mail/*.eml 2>/dev/null | wc -l)
[ "$count" -eq 19 ] || { echo "the server received $count mails, not 19"; exit 1; }
grep -q '^Subject: Sent by an installed consumer' "$work"/mail/0001.eml
grep -q '^login user$' "$work"/mail/0001.envelope
# Each C consumer's eight mails, in the order of its calls.
for first in 3 11; do
  n=$first
  for subject in 'Sent by a C consumer' 'Sent again by a C consumer' 'Sent as strings by a C consumer' \
                 'Stored by a C consumer' 'Drained first by a C consumer' \
                 'Drained second by a C consumer' 'Stored under a UTF-8 name' \
                 'Drained by its UTF-8 name'; do
    file=$(printf '%s/mail/%04d.eml' "$work" "$n")
    grep -qx "Subject: $subject.\?" "$file" || { grep "^Subject" "$file"; echo "$file is not '$subject'"; exit 1; }
    n=$((n + 1))
  done
done
[ -z "$(ls "$work"/root/stored-* 2>/dev/null)" ] ||
  { echo "a sent mail file was kept"; exit 1; }
rows=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM v5Log").fetchone()[0])' \
  "$work/root/PermStore/DbEngine.db")
[ "$rows" -eq 20 ] || { echo "the activity log holds $rows rows, not 20"; exit 1; }
# A language that calls C by name finds the C functions without a compiler (Python's ctypes; not
# in a sanitizer build, whose library needs the sanitizer's runtime loaded first, nor in a cross
# build, whose library this machine's Python cannot load).
name=MAILSTAT_RCPT_REJECTED
[ ${#flags[@]} -gt 0 ] || [ -n "$cross" ] || name=$(/usr/bin/python3 -c 'import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.smtpmail_status_name.restype = ctypes.c_char_p
lib.smtpmail_status_name.argtypes = [ctypes.c_int32]
print(lib.smtpmail_status_name(8).decode())' "$work/prefix/lib/libsmtpmail.so")
[ "$name" = MAILSTAT_RCPT_REJECTED ] || { echo "ctypes: smtpmail_status_name(8) gave '$name'"; exit 1; }
if readelf -d "$work/prefix/lib/libsmtpmail.so" | grep -q "NEEDED.*libsqlite3"; then
  echo "libsmtpmail.so links SQLite itself"; exit 1
fi
echo "installed package: 2 C++ and 2 C consumers built, 19 mails sent, 20 rows in the activity log"
exit 0
