#!/usr/bin/env bash
# The include check of the build (scripts/check-layers) with the build's own rules, on a copy of
# the tree: the copy passes as it is, and each include planted below is refused or allowed, a
# refusal naming the file and line of the include.
# Usage: layer_check_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/smtpmail-layers-XXXXXX)
trap 'rm -rf "$work"' EXIT

mapfile -t rules <"$build/layer_rules.txt"
folders=(api settings smtp message encoding mailfile activitylog diag platform tools include)
for folder in "${folders[@]}"; do cp -r "$src/$folder" "$work/tree.$folder"; done
fresh_copy() {
  rm -rf "$work/tree"
  mkdir "$work/tree"
  for folder in "${folders[@]}"; do cp -r "$work/tree.$folder" "$work/tree/$folder"; done
  mkdir -p "$work/tree/tests/support"
  cp "$src/tests/support/trace_capture.h" "$work/tree/tests/support/"
}
check() { "$src/scripts/check-layers" --root "$work/tree" "${rules[@]}" 2>"$work/out"; }

fresh_copy
check || { cat "$work/out"; echo "the tree as it is was refused"; exit 1; }

# file that gets the include | the include | what the check answers: ok, or a word of its refusal
cases=(
  'encoding/base64.cpp|#include "smtp/session.h"|encoding/ may not use smtp/'
  'platform/file.cpp|#include "diag/trace.h"|platform/ may not use diag/'
  'smtp/session.h|#include "mailfile/read_mail_file.h"|smtp/ may not use mailfile/'
  'message/header.cpp|#include "smtp/session.h"|message/ may not use smtp/'
  'encoding/base64.cpp|#include "message/message.h"|encoding/ may not use message/'
  'mailfile/read_mail_file.cpp|#include "activitylog/log_entry.h"|mailfile/ may not use activitylog/'
  'activitylog/log_entry.cpp|#include "mailfile/send_mail_file.h"|activitylog/ may not use mailfile/'
  'smtp/data.cpp|#include "api/mail_internal.h"|smtp/ may not use api/'
  'smtp/data.cpp|#include "../api/mail_internal.h"|smtp/ may not use api/'
  'smtp/data.cpp|#include <smtp/../api/mail_internal.h>|smtp/ may not use api/'
  'diag/trace.cpp|#include "tests/support/trace_capture.h"|tests: not a layer'
  'tools/smtpmail.cpp|#include "platform/wide.h"|tools/ may include only the headers of api/'
  'tools/smtpmail.cpp|#include "diag/trace.h"|tools/ may include only the headers of api/'
  'tools/smtpmail.cpp|#include "api/send_mail.cpp"|tools/ may include only the headers of api/'
  'include/smtpmail/mail_content.h|#include "platform/types.h"|a public header includes no other header'
  'include/smtpmail/mail_status_text.h|#include "smtp/session.h"|a public header includes no other header'
  'message/mail_sink.cpp|#include <sys/socket.h>|a host header'
  'diag/trace.cpp|#include <dlfcn.h>|a host header'
  'api/send_mail.cpp|#include "platform/file.h"|ok'
  'mailfile/read_mail_file.cpp|#include "smtp/session.h"|mailfile/ may not use smtp/'
  'activitylog/log_entry.cpp|#include "smtp/session.h"|activitylog/ may not use smtp/'
  'mailfile/write_mail_file.cpp|#include "diag/mail_call.h"|ok'
  'smtp/data.cpp|#include "message/message.h"|ok'
  'message/header.cpp|#include "settings/mail_settings_record.h"|message/ may not use settings/'
  'smtp/data.cpp|#include "settings/mail_settings.h"|settings/mail_settings.h is for settings/'
  'smtp/data.cpp|#include "settings/mail_settings_record.h"|ok'
  'activitylog/log_entry.cpp|#include "settings/mail_settings.h"|ok'
  'settings/mail_settings.cpp|#include <smtpmail/mail_status_text.h>|ok'
  'tools/smtpmail.cpp|#include "api/mail_internal.h"|ok'
  'tools/smtpmail.cpp|#include <smtpmail/mail_status_text.h>|ok'
  'platform/file.cpp|#include <smtpmail/mail_content.h>|ok'
  'tools/smtpmail.cpp|#include <sys/stat.h>|ok'
  'platform/winsock.cpp|#include <sys/socket.h>|ok'
  'smtp/data.cpp|#include <vector>|ok'
)
failures=0
for case in "${cases[@]}"; do
  IFS='|' read -r file include want <<<"$case"
  fresh_copy
  printf '%s\n' "$include" >>"$work/tree/$file"
  line=$(wc -l <"$work/tree/$file")
  if check; then
    got=ok
  else
    got=$(cat "$work/out")
  fi
  if [ "$want" = ok ]; then
    [ "$got" = ok ] && continue
  elif [ "$got" != ok ] && grep -qF "$file:$line: $include: " <<<"$got" && grep -qF "$want" <<<"$got"; then
    continue
  fi
  echo "$file + '$include': want '$want', got: $got"
  failures=$((failures + 1))
done
[ "$failures" -eq 0 ] || exit 1

# A cycle in the rules themselves is refused before any file is read.
if "$src/scripts/check-layers" --root "$work/tree" --layer a=b --layer b=a 2>"$work/out"; then
  echo "a cycle of layers was accepted"
  exit 1
fi
grep -q 'cycle' "$work/out" || { cat "$work/out"; exit 1; }
echo "layer check: the tree passes, ${#cases[@]} planted includes judged as wanted"
