#!/bin/sh
# Computes the derivation known answers with the openssl command line only: `openssl kdf` for
# PBKDF2 and the TLS PRFs, `openssl dgst` over byte streams built here for SSL 3.0, the OpenPGP
# S2K and CMP. Output: one vector per line,
#   name mechanism hashAlgo hashParam iterations inputHex saltHex outputHex
# Run from anywhere: sh make_derive_vectors.sh > derive_vectors.txt
set -eu

# The fixed self-test input (48 bytes) and salt (64 bytes) the library keeps.
IN=5175696c76616e652064657269766174696f6e2073656c662d7465737420696e7075743a2034382062797465732e2e2e
SALT=5175696c76616e652064657269766174696f6e2073656c662d746573742073616c743a2073697874792d666f7572206279746573206c6f6e672c206669786564

hexpart() { printf '%s' "$1" | cut -c1-$(( $2 * 2 )); }      # first n bytes of a hex string
unhex() { printf '%s' "$1" | xxd -r -p; }
dgst() { openssl dgst "-$1" -binary | xxd -p -c 256 | tr -d '\n'; }
repeat() { i=0; while [ "$i" -lt "$2" ]; do printf '%s' "$1"; i=$((i + 1)); done; }

kdf() {  # kdf keylen algorithm options...
  len=$1; alg=$2; shift 2
  openssl kdf -keylen "$len" "$@" "$alg" | tr -d ':\n' | tr 'A-F' 'a-f'
}
pbkdf2() {  # name prf param digest outlen iter passHex saltHex
  out=$(kdf "$5" PBKDF2 -kdfopt "digest:$4" -kdfopt "hexpass:$7" -kdfopt "hexsalt:$8" \
        -kdfopt "iter:$6")
  echo "$1 8 $2 $3 $6 $7 $8 $out"
}
tls1() {  # name outlen secretHex seedHex
  out=$(kdf "$2" TLS1-PRF -kdfopt digest:MD5-SHA1 -kdfopt "hexsecret:$3" -kdfopt "hexseed:$4")
  echo "$1 11 -100 0 1 $3 $4 $out"
}
tls12() {  # name param digest outlen secretHex seedHex
  out=$(kdf "$4" TLS1-PRF -kdfopt "digest:$3" -kdfopt "hexsecret:$5" -kdfopt "hexseed:$6")
  echo "$1 12 205 $2 1 $5 $6 $out"
}
ssl3() {  # name outlen secretHex randomHex
  out=""; r=0
  while [ $(( ${#out} / 2 )) -lt "$2" ]; do
    letter=$(printf "\\$(printf '%03o' $((65 + r)))")
    prefix=$(repeat "$letter" $((r + 1)) | xxd -p | tr -d '\n')
    inner=$(unhex "$prefix$3$4" | dgst sha1)
    out="$out$(unhex "$3$inner" | dgst md5)"
    r=$((r + 1))
  done
  echo "$1 10 -100 0 1 $3 $4 $(hexpart "$out" "$2")"
}
s2k() {  # name digest algo outlen iterations(count/64) passHex saltHex
  count=$(( $5 * 64 )); plen=$(( ${#6} / 2 ))
  [ "$count" -lt $((plen + 8)) ] && count=$((plen + 8))
  unit=$(( plen + 8 )); units=$(( count / unit + 1 ))
  stream=$(mktemp)
  repeat "$7$6" "$units" | xxd -r -p | head -c "$count" > "$stream"
  out=$(dgst "$2" < "$stream")
  hsize=$(( ${#out} / 2 ))
  if [ "$4" -gt "$hsize" ]; then
    out="$out$( (printf '\000'; cat "$stream") | dgst "$2")"
  fi
  rm -f "$stream"
  echo "$1 14 $3 0 $5 $6 $7 $(hexpart "$out" "$4")"
}
cmp() {  # name iterations passHex saltHex
  k=$(unhex "$3$4" | dgst sha1); i=1
  while [ "$i" -lt "$2" ]; do k=$(unhex "$k" | dgst sha1); i=$((i + 1)); done
  echo "$1 13 203 0 $2 $3 $4 $k"
}

IN32=$(hexpart "$IN" 32); SALT16=$(hexpart "$SALT" 16); SALT8=$(hexpart "$SALT" 8)
# The library's self-test rows.
pbkdf2 selftest-pbkdf2 301 0 SHA1 32 10 "$IN32" "$SALT16"
s2k selftest-pgp sha1 203 32 10 "$IN32" "$SALT8"
ssl3 selftest-ssl 48 "$IN" "$SALT"
tls1 selftest-tls 48 "$IN" "$SALT"
cmp selftest-cmp 10 "$IN32" "$SALT16"
pbkdf2 selftest-kdf 303 0 SHA256 32 1 "$IN32" "$SALT16"

# Wider coverage.
LONG129=$(repeat 70 129)   # 129 bytes of 'p': longer than SHA-512's 128-byte block
pbkdf2 pbkdf2-sha384 303 48 SHA384 48 1000 "$(printf password | xxd -p)" "$(printf saltSALTsalt | xxd -p)"
pbkdf2 pbkdf2-sha512 303 64 SHA512 64 1000 "$(printf password | xxd -p)" "$(printf saltSALTsalt | xxd -p)"
pbkdf2 pbkdf2-sha512-longkey 303 64 SHA512 64 2 "$LONG129" "$SALT16"
pbkdf2 pbkdf2-sha1-longkey 301 0 SHA1 20 2 "$LONG129" "$SALT16"
pbkdf2 pbkdf2-sha256-49blocks 303 0 SHA256 1568 1 "$IN32" "$SALT16"
tls1 tls1-even 48 "$IN" "$SALT"
tls1 tls1-odd 104 "$(hexpart "$IN" 47)" "$SALT"
tls1 tls1-one 20 00 "$SALT"
tls1 tls1-784 784 "$(hexpart "$IN" 33)" "$SALT"
tls12 tls12-sha256 0 SHA256 100 "$IN" "$SALT"
tls12 tls12-sha384 48 SHA384 148 "$IN" "$SALT"
tls12 tls12-sha512 64 SHA512 196 "$IN" "$SALT"
tls12 tls12-sha512-longkey 64 SHA512 64 "$LONG129" "$SALT"
ssl3 ssl-256 256 "$IN" "$SALT"
s2k pgp-sha1-24 sha1 203 24 1024 "$(printf pw | xxd -p)" "$SALT8"
s2k pgp-sha256-40 sha256 205 40 3 "$(printf 'a longer passphrase' | xxd -p)" "$SALT8"
s2k pgp-cut-in-password sha1 203 20 1 "$(printf 'fifteen bytes!!' | xxd -p)" "$SALT8"
s2k pgp-raised-count sha1 203 20 0 "$(printf 'abc' | xxd -p)" "$SALT8"
cmp cmp-one 1 "$(printf secret | xxd -p)" "$(printf salty | xxd -p)"
cmp cmp-500 500 "$(printf secret | xxd -p)" "$(printf salty | xxd -p)"
