#!/usr/bin/env bash
# The manual pages, the manual and the bash completion as `cmake --install` puts them: both pages
# render without a warning; smtpmail(1) names every option that the command's help names,
# smtpmail-settings(5) every settings key and every status code of the library's table, and both
# name each other and the installed manual; the completion loads and offers the commands, the
# options and the attachment types.
# Usage: man_completion_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
work=$(mktemp -d /tmp/smtpmail-man-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
src=$(cd "$(dirname "$0")/.." && pwd)
page="$work/prefix/share/man/man1/smtpmail.1.gz"
settings_page="$work/prefix/share/man/man5/smtpmail-settings.5.gz"
manual="$work/prefix/share/doc/smtpmail/manual.md"
completion="$work/prefix/share/bash-completion/completions/smtpmail"
for f in "$page" "$settings_page" "$manual" "$completion"; do
  [ -f "$f" ] || { echo "not installed: ${f#$work/prefix/}"; exit 1; }
done
cmp -s "$manual" "$src/docs/manual.md" || { echo "the installed manual is not docs/manual.md"; exit 1; }

# Rendered as man shows it; groff's warnings are errors here.
render() {
  MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l "$1" 2>"$work/warnings"
  if [ -s "$work/warnings" ]; then cat "$work/warnings" >&2; echo "$1 renders with warnings" >&2; return 1; fi
}
text=$(render "$page")
settings_text=$(render "$settings_page")
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
  grep -qx "$heading" <<<"$text" || { echo "$text"; echo "no section $heading"; exit 1; }
done
for heading in NAME SYNOPSIS DESCRIPTION KEYS "THE ACTIVITY LOG" "THE DEVICE ROOT" "STATUS CODES" \
               "EXIT STATUS" "TLS TROUBLESHOOTING" "SEE ALSO"; do
  grep -qx "$heading" <<<"$settings_text" || { echo "$settings_text"; echo "no section $heading in the settings page"; exit 1; }
done
version=$("$build/tools/smtpmail" --version)
for t in "$text" "$settings_text"; do
  grep -q "${version}" <<<"$t" || { echo "a page does not say '$version'"; exit 1; }
done
grep -q 'smtpmail-settings(5)' <<<"$text" || { echo "smtpmail(1) does not name smtpmail-settings(5)"; exit 1; }
grep -q 'smtpmail(1)' <<<"$settings_text" || { echo "smtpmail-settings(5) does not name smtpmail(1)"; exit 1; }
# The manual's path as configured (the page names where a package puts it).
manual_path=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")/share/doc/smtpmail/manual.md
for t in "$text" "$settings_text"; do
  grep -qF "$manual_path" <<<"$(tr -d '\n' <<<"$t" | tr -s ' ')" || { echo "a page does not name $manual_path"; exit 1; }
done

# Every key the settings loader reads and every status code of the library's table.
keys=$(grep -oE '^ *\{"[A-Z_]+", (MailSettings|\[\])' "$src/settings/mail_settings.cpp" | grep -oE '[A-Z_]{3,}' | sort -u)
[ "$(wc -l <<<"$keys")" -ge 10 ] || { echo "found only these keys in the loader: $keys"; exit 1; }
for key in $keys TIMEOUT LOG; do
  grep -qE "(^|[^A-Z_])$key=" <<<"$settings_text" || { echo "the settings page lacks $key="; exit 1; }
done
for name in $(grep -oE '"MAILSTAT_[A-Z_]+"' "$src/include/smtpmail/mail_status_text.h" | tr -d '"'); do
  grep -qF "$name" <<<"$settings_text" || { echo "the settings page lacks $name"; exit 1; }
done

# Every long option in the command's help stands in the page and in the completion.
options=$({ "$build/tools/smtpmail" --help
            for c in send write send-file; do "$build/tools/smtpmail" "$c" --help; done; } |
          grep -oE -- '--[a-z][a-z-]+' | sort -u)
# The page as plain text uses the hyphen-minus for \-, so the options read as typed.
for option in $options; do
  grep -qF -- "$option" <<<"$text" || { echo "the page lacks $option"; exit 1; }
  grep -qE -- "(^|[ \"])$option( |\"|\))" "$completion" || { echo "the completion lacks $option"; exit 1; }
done

# The completion loads into a bash without errors and answers.
complete_words() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    _smtpmail
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
got=$(complete_words smtpmail "")
for word in send write send-file; do grep -qx "$word" <<<"$got" || { echo "$got"; echo "no $word"; exit 1; }; done
got=$(complete_words smtpmail send --sub)
[ "$got" = "--subject" ] || { echo "send --sub: '$got'"; exit 1; }
got=$(complete_words smtpmail send --type b)
[ "$got" = "binary" ] || { echo "--type b: '$got'"; exit 1; }
got=$(complete_words smtpmail --trace send --sub)
[ "$got" = "--subject" ] || { echo "--trace send --sub: '$got'"; exit 1; }
# A value joined by '=': split at it as bash does, and whole.
got=$(complete_words smtpmail send --type = b)
[ "$got" = "binary" ] || { echo "--type = b: '$got'"; exit 1; }
got=$(complete_words smtpmail send --type=b)
[ "$got" = "--type=binary" ] || { echo "--type=b: '$got'"; exit 1; }
touch "$work/settings-here.ini"
got=$(cd "$work" && complete_words smtpmail send --settings = settings-h)
[ "$got" = "settings-here.ini" ] || { echo "--settings = settings-h: '$got'"; exit 1; }
got=$(cd "$work" && complete_words smtpmail send --settings=settings-h)
[ "$got" = "--settings=settings-here.ini" ] || { echo "--settings=settings-h: '$got'"; exit 1; }
got=$(complete_words smtpmail send-file --del)
[ "$got" = "--delete-attachment" ] || { echo "send-file --del: '$got'"; exit 1; }
echo "manual pages, manual and completion: installed, rendered, every option, key and status present, completion answers"
