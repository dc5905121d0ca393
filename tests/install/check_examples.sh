#!/usr/bin/env bash
# Runs the three examples found in BIN_DIR (named PREFIX<name>) and checks what they produce
# against tools of their own: sha256sum for the digests, openssl kdf and openssl enc -d for the
# encrypted files, openssl pkeyutl -verify for the signature (with the public key taken from the
# example's self-signed certificate).
#   check_examples.sh BIN_DIR [PREFIX]
set -euo pipefail
bin=$1
prefix=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { passes=$((passes + 1)); }

# Sizes around the 4096-byte reads and the 16-byte blocks, and an empty file.
sizes=(0 1 15 16 17 4095 4096 4097 8192 100000)
for size in "${sizes[@]}"; do
  head -c "$size" /dev/urandom >"$work/data_$size"
done

for size in "${sizes[@]}"; do
  file=$work/data_$size
  ours=$("$bin/${prefix}hash_file" "$file") || { fail "hash_file on $size bytes"; continue; }
  theirs=$(sha256sum "$file")
  if [ "$ours" = "$theirs" ]; then pass; else fail "hash_file $size bytes: '$ours' vs '$theirs'"; fi
done

# The PRF numbers the context reports, as openssl names their digests.
declare -A prf_digest=([301]=SHA1 [303]=SHA256)
password='correct horse battery staple'
for size in "${sizes[@]}"; do
  file=$work/data_$size
  if ! printf '%s\n' "$password" |
      "$bin/${prefix}encrypt_file" "$file" "$work/enc_$size" >"$work/settings_$size"; then
    fail "encrypt_file on $size bytes"
    continue
  fi
  setting() { awk -v k="$1" '$1 == k { print $2 }' "$work/settings_$size"; }
  prf=$(setting prf)
  digest=${prf_digest[$prf]:-}
  if [ -z "$digest" ]; then fail "encrypt_file reported PRF '$prf'"; continue; fi
  key=$(openssl kdf -keylen 16 -kdfopt "digest:$digest" -kdfopt "pass:$password" \
          -kdfopt "hexsalt:$(setting salt)" -kdfopt "iter:$(setting iterations)" PBKDF2 | tr -d ':')
  if openssl enc -d -aes-128-cbc -K "$key" -iv "$(setting iv)" -in "$work/enc_$size" \
       -out "$work/dec_$size" && cmp -s "$file" "$work/dec_$size" &&
     grep -qx 'decrypted again: identical' "$work/settings_$size"; then
    pass
  else
    fail "openssl enc -d does not give back the $size-byte file"
  fi
done
# A wrong password must not decrypt to the original.
if printf 'not the password\n' | "$bin/${prefix}encrypt_file" "$work/data_4097" "$work/enc_wrong" \
     >/dev/null && ! cmp -s "$work/enc_wrong" "$work/enc_4097"; then
  pass
else
  fail "a second encryption or another password gives the same file"
fi

message="a message to sign"
out=$("$bin/${prefix}sign_verify" "$message" "$work/signed") || fail "sign_verify failed"
if grep -q '^signature of [0-9]* bytes: checks$' <<<"$out" &&
   grep -qx 'altered message: refused' <<<"$out"; then
  pass
else
  fail "sign_verify printed: $out"
fi
# The record's last OCTET STRING is the PKCS #1 signature itself.
raw_signature() {
  local line offset header length
  line=$(openssl asn1parse -inform DER -in "$1" | grep 'prim: OCTET STRING' | tail -n 1) || return 1
  offset=${line%%:*}
  header=$(sed -E 's/.*hl= *([0-9]+).*/\1/' <<<"$line")
  length=$(sed -E 's/.* l= *([0-9]+) .*/\1/' <<<"$line")
  tail -c +$((offset + header + 1)) "$1" | head -c "$length" >"$2"
}
verify_with_openssl() {
  openssl pkeyutl -verify -pubin -inkey "$work/public.pem" -pkeyopt digest:sha256 \
    -in "$1" -sigfile "$work/signature.raw" >/dev/null 2>&1
}
if openssl x509 -inform DER -in "$work/signed.crt" -pubkey -noout >"$work/public.pem" &&
   raw_signature "$work/signed.sig" "$work/signature.raw"; then
  printf '%s' "$message" | openssl dgst -sha256 -binary >"$work/message.sha256"
  printf '%s!' "$message" | openssl dgst -sha256 -binary >"$work/altered.sha256"
  if verify_with_openssl "$work/message.sha256"; then pass; else
    fail "openssl pkeyutl -verify refuses sign_verify's signature"
  fi
  if verify_with_openssl "$work/altered.sha256"; then
    fail "openssl pkeyutl -verify accepts the signature for an altered message"
  else pass; fi
else
  fail "sign_verify's certificate or signature record can't be read by openssl"
fi

echo "examples: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
