#!/bin/sh
# Seeds of the signature-check fuzz target: one byte (bit 0 DSA key, bit 1 the X.509 path), then
# the input. The certificates come from openssl; the own records are written by the library
# (run test_mechanisms with QV_WRITE_SIG_SEEDS set to the corpus folder to refresh them).
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../sig_check_corpus"
mkdir -p "$out"
for key in rsa_2048:0 dsa_2048_256:1; do
  name=${key%:*}; flag=${key#*:}
  openssl req -x509 -new -sha256 -key "$here/sign_$name.pem" -subj /CN=fuzz -days 3650 \
    -outform DER -out /tmp/qv_seed_cert.der
  { printf "\\$(printf '%03o' $((flag + 2)))"; cat /tmp/qv_seed_cert.der; } > "$out/x509_$name"
done
rm -f /tmp/qv_seed_cert.der
