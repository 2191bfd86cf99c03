#!/usr/bin/env bash
# The manual page and the bash completion as `cmake --install` puts them: the page renders
# without a warning and names every option that the command's help names; the completion loads
# and offers the commands, the options and the attachment types.
# Usage: man_completion_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
command -v man >/dev/null || { echo "man is not installed"; exit 77; }
work=$(mktemp -d /tmp/smtpmail-man-XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
page="$work/prefix/share/man/man1/smtpmail.1"
completion="$work/prefix/share/bash-completion/completions/smtpmail"
for f in "$page" "$completion"; do
  [ -f "$f" ] || { echo "not installed: ${f#$work/prefix/}"; exit 1; }
done

# Rendered as man shows it; groff's warnings are errors here.
text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings=w -l "$page" 2>"$work/warnings")
if [ -s "$work/warnings" ]; then cat "$work/warnings"; echo "the manual page renders with warnings"; exit 1; fi
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" <<<"$text" || { echo "$text"; echo "no section $heading"; exit 1; }
done
version=$("$build/tools/smtpmail" --version)
grep -q "${version}" <<<"$text" || { echo "the page does not say '$version'"; exit 1; }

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
got=$(complete_words smtpmail send-file --del)
[ "$got" = "--delete-attachment" ] || { echo "send-file --del: '$got'"; exit 1; }
echo "manual page and completion: installed, rendered, every option present, completion answers"
