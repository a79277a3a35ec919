#!/usr/bin/env bash
# The throwaway signers of the test fixtures (signer names have something to show). Each is made
# once per machine, outside the tree, so that every build signs with the same key and certificate
# and a fixture is the same bytes from the same source; no key is ever committed.
#
#   test-signer.sh dir CN              prints the signer's folder (it may not exist yet)
#   test-signer.sh sign CN IN OUT      signs IN as OUT, making the signer first if need be
#
# The folder, under VEX_TOOLCHAIN_DIR beside the sysroot, is keyed by the common name and a hash
# of how the certificate is made; key.pem and cert.pem are there once its stamp is. The signing
# time is the certificate's own start, so it lies within its validity and never moves.
set -euo pipefail
top="${VEX_TOOLCHAIN_DIR:-/opt/vex-toolchain}/test-signers"
# A century: a certificate kept on the machine must not expire under its fixtures.
days=36500

make_cert() {  # CN KEY CERT
  openssl req -x509 -newkey rsa:2048 -nodes -days "$days" -subj "/CN=$1" -keyout "$2" -out "$3" 2>/dev/null
}

dir() {
  local cn="$1" slug hash
  slug=$(echo "$cn" | tr 'A-Z' 'a-z' | tr -cs 'a-z0-9' '-' | sed 's/^-*//; s/-*$//')
  hash=$(printf '%s\n' "$cn" "$(declare -f make_cert)" "$days" | sha256sum | cut -c1-12)
  echo "$top/$slug-$hash"
}

ensure() {
  local out="$1" cn="$2"
  [ -f "$out/stamp" ] && return 0
  mkdir -p "$top"
  local work
  work=$(mktemp -d "$top/.work-XXXXXX")
  trap "rm -rf '$work'" EXIT
  make_cert "$cn" "$work/key.pem" "$work/cert.pem" || { echo "test-signer: openssl could not make '$cn'" >&2; return 1; }
  date -u -d "$(openssl x509 -noout -startdate -in "$work/cert.pem" | cut -d= -f2)" +%s > "$work/time"
  echo "$cn, made $(date -u +%FT%TZ) on $(hostname)" > "$work/stamp"
  chmod 755 "$work"
  # Another build may have made it meanwhile: the first one in stays, so all sign alike.
  mv -T "$work" "$out" 2>/dev/null || [ -f "$out/stamp" ] || { echo "test-signer: could not make $out" >&2; return 1; }
}

sign() {
  local cn="$1" in="$2" out="$3" d
  d=$(dir "$cn")
  ensure "$d" "$cn"
  rm -f "$out"
  osslsigncode sign -certs "$d/cert.pem" -key "$d/key.pem" -time "$(cat "$d/time")" \
    -in "$in" -out "$out" >/dev/null || { echo "test-signer: signing $in failed" >&2; return 1; }
}

case "${1:-}" in
  dir) [ $# -eq 2 ] || { echo "usage: $0 dir CN" >&2; exit 2; }; dir "$2" ;;
  sign) [ $# -eq 4 ] || { echo "usage: $0 sign CN IN OUT" >&2; exit 2; }; sign "$2" "$3" "$4" ;;
  *) echo "usage: $0 dir CN | sign CN IN OUT" >&2; exit 2 ;;
esac
