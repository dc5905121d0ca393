#!/bin/sh
# Seeds of the CMS signature-check fuzz target: SignerInfos that openssl makes over the fixed
# message with the fixture key and certificate (default attributes, -noattr, -cades and without
# S/MIME capabilities). The certificate is made once and kept beside the key.
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../cms_sig_check_corpus"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
if [ ! -f "$here/cms_sig_fuzz_cert.der" ]; then
  openssl req -x509 -new -sha256 -key "$here/sign_rsa_2048.pem" -subj /CN=cms-fuzz -days 3650 \
    -set_serial 4660 -outform DER -out "$here/cms_sig_fuzz_cert.der"
fi
openssl x509 -inform DER -in "$here/cms_sig_fuzz_cert.der" -out "$tmp/cert.pem"
printf 'a fixed message for the fuzzed CMS checks' > "$tmp/message"
for seed in attrs: noattr:-noattr cades:-cades nosmimecap:-nosmimecap; do
  name=${seed%%:*}; options=${seed#*:}
  openssl cms -sign -binary -md sha256 $options -in "$tmp/message" -signer "$tmp/cert.pem" \
    -inkey "$here/sign_rsa_2048.pem" -outform DER -out "$tmp/message.p7s"
  /usr/bin/python3 "$here/cms_sig_tool.py" signerinfo "$tmp/message.p7s" "$out/openssl_$name"
done
