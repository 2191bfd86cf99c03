#!/usr/bin/env bash
# The link check of the build holds only what it should: each layer's shared object
# (BUILD_DIR/linkcheck/) carries the code of exactly the layers that the build's rules let it reach,
# told by one function that each layer defines. A link check that took in more (the whole library,
# say) would let a call up link, and so check nothing.
# Usage: layer_link_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)

# A function that each layer defines, as nm -C begins its name.
declare -A marker=(
  [platform]='platform::GetLibraryModule('
  [diag]='TraceMsg('
  [settings]='ReadIniSettings('
  [encoding]='Base64Encode('
  [message]='SinkPut('
  [smtp]='send2smtp('
  [mailfile]='SMTP_WriteMailFile('
  [activitylog]='SMTP_Log2v5Log('
  [api]='SMTP_SendInfoMail('
)

# The layers and what each uses, from the rules the build passes to scripts/check-layers.
declare -A uses=()
mapfile -t rules <"$build/layer_rules.txt"
for ((i = 0; i < ${#rules[@]}; i++)); do
  if [ "${rules[i]}" = --layer ]; then
    rule=${rules[i + 1]}
    uses[${rule%%=*}]=${rule#*=}
  fi
done
[ ${#uses[@]} -eq ${#marker[@]} ] || { echo "layers in the rules: ${!uses[*]}"; exit 1; }

reach() { # the layer and every layer it reaches, one a line
  echo "$1"
  local used
  for used in ${uses[$1]//,/ }; do reach "$used"; done
}

failures=0
for layer in "${!uses[@]}"; do
  object="$build/linkcheck/libsmtpmail_${layer}_linkcheck.so"
  [ -f "$object" ] || { echo "no link check for $layer at $object"; failures=$((failures + 1)); continue; }
  symbols=$(nm -C "$object")
  want=$(reach "$layer" | sort -u | tr '\n' ' ')
  got=""
  for other in "${!marker[@]}"; do
    grep -qE " [tT] $(printf '%s' "${marker[$other]}" | sed 's/[][().*^$+?{}|\\]/\\&/g')" \
      <<<"$symbols" && got+="$other"$'\n'
  done
  got=$(printf '%s' "$got" | sort -u | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "the link check of $layer holds [$got], not [$want]"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "link checks: each of ${#uses[@]} layers linked with exactly the layers it reaches"
