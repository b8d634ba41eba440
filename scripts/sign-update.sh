#!/usr/bin/env bash
# Signs a release's update manifest with the Nimbuswatch release key.
#
#   scripts/sign-update.sh new-key KEY          make a new Ed25519 release key (asks for a
#                                               pass phrase), print its public key setting
#   scripts/sign-update.sh public-key KEY       print the public key, the value of
#                                               -DNIMBUSWATCH_UPDATE_PUBLIC_KEY
#   scripts/sign-update.sh sign KEY update.json write update.json.sig beside it and check it
#
# update.json.sig is the Ed25519 signature (openssl pkeyutl -sign -rawin) of
# update.json's exact bytes, as one line of base64. Publish both files
# together; change nothing in update.json after signing it. The private key
# never goes into the repository: the script refuses a key file inside this
# source tree.
set -euo pipefail

usage() {
  sed -n '4,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
die() {
  echo "sign-update.sh: $*" >&2
  exit 1
}

[[ $# -ge 2 ]] || usage
command -v openssl >/dev/null || die "openssl is missing (bash scripts/install-deps.sh)"
action=$1
key=$2
tree=$(cd "$(dirname "$0")/.." && pwd -P)

outside_tree() {
  local dir
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || die "no such directory: $(dirname "$1")"
  case "$dir/" in
  "$tree"/*) die "refusing a release key inside the source tree ($dir): keep it elsewhere" ;;
  esac
}

# The key's pass phrase, asked once and handed to each openssl call on a
# descriptor (an unencrypted key needs none).
pass=""
ask_pass() {
  [[ -t 0 ]] || die "the pass phrase is read from a terminal"
  read -rsp "$1" pass
  echo >&2
}
key_pass() {
  if grep -q 'BEGIN ENCRYPTED PRIVATE KEY' "$key" 2>/dev/null; then
    ask_pass "Pass phrase of $key: "
  fi
}
with_pass() {
  if [[ -n $pass ]]; then
    "$@" -passin fd:3 3<<<"$pass"
  else
    "$@"
  fi
}
public_key() {
  with_pass openssl pkey -in "$key" -pubout | sed -n '2p'
}

case $action in
new-key)
  [[ $# -eq 2 ]] || usage
  outside_tree "$key"
  [[ ! -e $key ]] || die "$key exists already"
  ask_pass "Pass phrase for the new key: "
  first=$pass
  ask_pass "The same pass phrase again: "
  [[ $pass == "$first" && ${#pass} -ge 8 ]] || die "the pass phrases differ or are shorter than 8"
  (umask 077 && openssl genpkey -algorithm ed25519 -aes-256-cbc -pass fd:3 -out "$key" 3<<<"$pass")
  echo "New release key: $key (keep it and its pass phrase offline)"
  echo "-DNIMBUSWATCH_UPDATE_PUBLIC_KEY=$(public_key)"
  ;;
public-key)
  [[ $# -eq 2 ]] || usage
  key_pass
  public_key
  ;;
sign)
  [[ $# -eq 3 ]] || usage
  outside_tree "$key"
  manifest=$3
  [[ -f $manifest ]] || die "no such manifest: $manifest"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  key_pass
  with_pass openssl pkeyutl -sign -rawin -inkey "$key" -in "$manifest" -out "$work/sig"
  with_pass openssl pkey -in "$key" -pubout -out "$work/public.pem"
  openssl pkeyutl -verify -rawin -pubin -inkey "$work/public.pem" -in "$manifest" \
    -sigfile "$work/sig" >/dev/null || die "the new signature does not verify"
  [[ $(stat -c %s "$work/sig") -eq 64 ]] || die "the key is not an Ed25519 key"
  base64 -w0 "$work/sig" >"$work/sig.b64"
  echo >>"$work/sig.b64"
  mv "$work/sig.b64" "$manifest.sig"
  echo "Signed: $manifest.sig (public key $(sed -n '2p' "$work/public.pem"))"
  ;;
*)
  usage
  ;;
esac
