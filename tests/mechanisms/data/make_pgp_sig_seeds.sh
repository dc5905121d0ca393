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
