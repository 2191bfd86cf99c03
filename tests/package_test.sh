#!/usr/bin/env bash
# Builds the Debian packages as the manual says (a build for the prefix /usr, then cpack -G DEB),
# checks their names, contents and the dependencies that dpkg-shlibdeps found, unpacks them into a
# scratch root, and from there runs the command (with the activity log on, so that it loads the
# database driver from the unpacked runtime package) and a C99 program built against the unpacked
# development package through pkg-config, each sending to a real SMTP server.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
# The packages are built from the sources alone; a sanitizer or cross build adds nothing to them.
if grep -qE '^(SMTPMAIL_(SANITIZE|TSAN):BOOL=ON|CMAKE_TOOLCHAIN_FILE:)' "$build/CMakeCache.txt"; then
  echo "the packages are tested in the plain build"; exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps pkg-config cc lintian readelf; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/smtpmail-package-XXXXXX)
source "$src/tests/support/sink_server.sh"
cleanup() {
  stop_sink_server
  rm -rf "$work"
}
trap cleanup EXIT

cmake -S "$src" -B "$work/build" -DCMAKE_INSTALL_PREFIX=/usr -DSMTPMAIL_TESTS=OFF \
  -DSMTPMAIL_BENCH=OFF >/dev/null
cmake --build "$work/build" -j 4 >/dev/null
(cd "$work/build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; echo "cpack failed"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
runtime="$work/build/libsmtpmail1_${version}_${arch}.deb"
development="$work/build/libsmtpmail-dev_${version}_${arch}.deb"
command="$work/build/smtpmail_${version}_${arch}.deb"
for deb in "$runtime" "$development" "$command"; do
  [ -f "$deb" ] || { ls "$work/build"/*.deb; echo "not built: $(basename "$deb")"; exit 1; }
done

# What each holds, and what each needs.
contains() {
  dpkg-deb -c "$1" | awk '{print $6}' | grep -qE "$2" || { echo "$(basename "$1") lacks $2"; exit 1; }
}
lacks() {
  if dpkg-deb -c "$1" | awk '{print $6}' | grep -qE "$2"; then echo "$(basename "$1") holds $2"; exit 1; fi
}
# The library by its SONAME in the package named after it; the linker's libsmtpmail.so with the
# headers.
contains "$runtime" '/libsmtpmail\.so\.1$'
contains "$runtime" "/libsmtpmail\\.so\\.$version\$"
contains "$runtime" '/libsmtpmail_dbengine\.so$'
contains "$runtime" '/libsmtpmail_tls\.so$'
lacks "$runtime" '(\.h|\.pc|bin/smtpmail|/libsmtpmail\.so)$'
for f in 'include/smtpmail/smtpmail\.h$' 'include/smtpmail/mail_content\.h$' \
         'cmake/smtpmail/smtpmailConfig\.cmake$' 'pkgconfig/smtpmail\.pc$' '/libsmtpmail\.so$'; do
  contains "$development" "$f"
done
lacks "$development" '(\.so\.[0-9.]+|_dbengine\.so|_tls\.so)$'
for f in 'usr/bin/smtpmail$' 'man1/smtpmail\.1\.gz$' 'man5/smtpmail-settings\.5\.gz$' \
         'usr/share/doc/smtpmail/manual\.md$' 'bash-completion/completions/smtpmail$'; do
  contains "$command" "$f"
done
for deb in "$runtime" "$development" "$command"; do
  package=$(dpkg-deb -f "$deb" Package)
  contains "$deb" "/usr/share/doc/$package/copyright\$"
  contains "$deb" "/usr/share/doc/$package/changelog\\.gz\$"
done
# Debian's own checks: no error (warnings are told in the log).
lintian --fail-on error --tag-display-limit 0 "$runtime" "$development" "$command" 2>&1 |
  grep -v '^running with root privileges' >"$work/lintian.log" ||
  true
if grep -q '^E: ' "$work/lintian.log"; then cat "$work/lintian.log"; echo "lintian found errors"; exit 1; fi
depends() {
  dpkg-deb -f "$1" Depends | grep -qE "$2" || { echo "$(basename "$1") does not depend on $2: $(dpkg-deb -f "$1" Depends)"; exit 1; }
}
depends "$runtime" '(^|, )libssl3'
depends "$runtime" '(^|, )libsqlite3-0'
depends "$development" "(^|, )libsmtpmail1 \\(= $version\\)"
depends "$command" "(^|, )libsmtpmail1 \\(= $version\\)"
# The command links no OpenSSL itself: the TLS module of libsmtpmail, which it loads, does.

root="$work/root"
for deb in "$runtime" "$development" "$command"; do dpkg-deb -x "$deb" "$root"; done
pcdir=$(dirname "$(find "$root/usr/lib" -name smtpmail.pc)")
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir smtpmail)
[ "$(cd "$libdir" && pwd -P)" = "$(cd "$pcdir/.." && pwd -P)" ] ||
  { echo "pkg-config's libdir $libdir is not the unpacked library folder"; exit 1; }
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror "$src/tests/consumer/consumer.c" \
  -o "$work/consumer_c" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs smtpmail) \
  -Wl,-rpath,"$libdir"

mkdir -p "$work/device/PermStore" "$work/mail"
start_sink_server "$work" "$work/mail"
printf '[SMTP]\nCLIENT_NAME=packaged\nMAILSERVER_IP_ADDRESS=%s\nUSER=user\nPASSWORD=secret\nTIMEOUT=20\n' \
  "$address" >"$work/device/smtp.ini"
chmod 600 "$work/device/smtp.ini"
printf '[SMTP]\nLOG=true\n' >"$work/device/PermStore/v5Log.ini"
export SMTPMAIL_ROOT="$work/device"
bounded() {
  local status=0
  timeout --kill-after=5 60 "$@" >"$work/run.out" 2>"$work/run.err" || status=$?
  [ "$status" -eq 0 ] || { cat "$work/run.out" "$work/run.err"; echo "$1: exit status $status"; exit 1; }
}
bounded "$root/usr/bin/smtpmail" send --settings '\smtp.ini' --from a@dev.example \
  --to b@dev.example --subject 'Sent by the packaged command' --body 'text'
[ ! -s "$work/run.err" ] || { cat "$work/run.err"; echo "the packaged command wrote to stderr for a mail sent"; exit 1; }
bounded "$work/consumer_c" '\smtp.ini' '\stored.mail'
# Its lines name the library's module as ever, whatever the version in the file's name.
readelf -d "$work/consumer_c" | grep -q 'NEEDED.*\[libsmtpmail\.so\.1\]' ||
  { readelf -d "$work/consumer_c"; echo "the program does not need libsmtpmail.so.1"; exit 1; }
grep -q '^libsmtpmail(consumer_c): ' "$work/run.err" ||
  { cat "$work/run.err"; echo "no line of the module libsmtpmail"; exit 1; }

for _ in $(seq 100); do [ "$(ls "$work"/mail/*.envelope 2>/dev/null | wc -l)" -ge 9 ] && break; sleep 0.1; done
count=$(ls "$work"/mail/*.eml 2>/dev/null | wc -l)
[ "$count" -eq 9 ] || { echo "the server received $count mails, not 9"; exit 1; }
grep -q '^Subject: Sent by the packaged command' "$work/mail/0001.eml"
rows=$(/usr/bin/python3 -c 'import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM v5Log").fetchone()[0])' \
  "$work/device/PermStore/DbEngine.db")
[ "$rows" -eq 10 ] || { echo "the activity log holds $rows rows, not 10"; exit 1; }
echo "Debian packages: 3 built, lintian without error, unpacked; the command and a C program ran from them, 9 mails sent, 10 rows logged"
