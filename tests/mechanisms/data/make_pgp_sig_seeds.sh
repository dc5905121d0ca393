#!/bin/sh
# Seeds of the OpenPGP signature-check fuzz target: one selector byte (bit 0 DSA key, bit 1
# SHA-256), then the packet. gpg's detached signatures come from throw-away keys; ours are
# written by the library (run test_mechanisms with QV_WRITE_PGP_SIG_SEEDS set to the corpus).
set -e
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../pgp_sig_check_corpus"
mkdir -p "$out"
home=$(mktemp -d)
trap 'GNUPGHOME="$home" gpgconf --kill gpg-agent; rm -rf "$home"' EXIT
gpg_() { GNUPGHOME="$home" gpg --batch --pinentry-mode loopback --passphrase '' "$@"; }
printf 'a fixed message for the fuzzed OpenPGP checks' > "$home/data"
gpg_ --quick-gen-key 'Seed RSA <rsa@example.org>' rsa2048 sign never
gpg_ --quick-gen-key 'Seed DSA <dsa@example.org>' dsa1024 sign never
for row in rsa@example.org:SHA256:2:gpg_rsa_sha256 dsa@example.org:SHA1:1:gpg_dsa_sha1; do
  user=${row%%:*}; rest=${row#*:}; digest=${rest%%:*}; rest=${rest#*:}
  flag=${rest%%:*}; name=${rest#*:}
  rm -f "$home/sig"
  gpg_ -u "$user" --digest-algo "$digest" --detach-sign -o "$home/sig" "$home/data"
  { printf "\\$(printf '%03o' "$flag")"; cat "$home/sig"; } > "$out/$name"
done
# A version 3 packet (RFC 4880 5.2.2) by the fixed RSA key, signed by openssl: the hash covers
# the message, the type and the creation time; the key ID is the low 64 bits of n.
printf '\000\150\000\000\001' > "$home/v3hashed"
cat "$home/data" "$home/v3hashed" | openssl dgst -sha256 -binary > "$home/v3digest"
openssl pkeyutl -sign -inkey "$here/sign_rsa_2048.pem" -pkeyopt digest:sha256 \
  -in "$home/v3digest" -out "$home/v3sig"
n=$(openssl rsa -in "$here/sign_rsa_2048.pem" -noout -modulus | cut -d= -f2)
/usr/bin/python3 - "$home" "$n" "$out/own_v3_rsa_sha256" <<'PY'
import sys
home, n, out = sys.argv[1], bytes.fromhex(sys.argv[2]), sys.argv[3]
digest = open(home + "/v3digest", "rb").read()
value = open(home + "/v3sig", "rb").read().lstrip(b"\0")
bits = int.from_bytes(value, "big").bit_length()
body = bytes([3, 5]) + open(home + "/v3hashed", "rb").read() + n[-8:] + bytes([1, 8]) + digest[:2]
body += bits.to_bytes(2, "big") + value
open(out, "wb").write(bytes([2, 0x89]) + len(body).to_bytes(2, "big") + body)
PY
