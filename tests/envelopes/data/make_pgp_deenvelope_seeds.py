#!/usr/bin/python3
"""Writes the OpenPGP de-envelope fuzz target's fixed key (pgp_deenvelope_fuzz_key.h) and its
gpg-made seeds (pgp_deenvelope_corpus/): a throw-away gpg home makes an RSA key, whose
unprotected export gives the components, then encrypts, signs and compresses a small text in
each way gpg can. Each seed starts with its push and pop sizes. Run from tests/envelopes/.
The ours_* seeds beside them are our own envelopes made with the same key."""
import os
import shutil
import subprocess
import sys
import tempfile

PASSWORD = "fuzz pw"


def gpg(home, *args, stdin=None, passphrase=PASSWORD):
    # The key itself stays unprotected: its export gives the components.
    # A small S2K count keeps each replay quick.
    command = ["gpg", "--homedir", home, "--batch", "--pinentry-mode", "loopback",
               "--passphrase", passphrase, "--trust-model", "always", "--yes",
               "--s2k-count", "65536"] + list(args)
    return subprocess.run(command, input=stdin, capture_output=True, check=True).stdout


def packets(data):
    at = 0
    while at < len(data):
        ctb = data[at]
        if ctb & 0x40:
            tag, first = ctb & 0x3F, data[at + 1]
            if first < 192:
                length, header = first, 2
            elif first < 224:
                length, header = ((first - 192) << 8) + data[at + 2] + 192, 3
            else:
                length, header = int.from_bytes(data[at + 2:at + 6], "big"), 6
        else:
            tag, kind = (ctb >> 2) & 15, ctb & 3
            size = [1, 2, 4][kind]
            length, header = int.from_bytes(data[at + 1:at + 1 + size], "big"), 1 + size
        yield tag, data[at + header:at + header + length]
        at += header + length


def mpis(body, count):
    values = []
    for _ in range(count):
        bits = int.from_bytes(body[:2], "big")
        size = (bits + 7) // 8
        values.append(int.from_bytes(body[2:2 + size], "big"))
        body = body[2 + size:]
    return values, body


def main():
    home = tempfile.mkdtemp()
    try:
        gpg(home, "--quick-gen-key", "Fuzz <fuzz@example.org>", "rsa1024", "sign,encr", "never",
            passphrase="")
        secret = gpg(home, "--export-secret-keys", passphrase="")
        body = next(b for tag, b in packets(secret) if tag == 5)
        created = int.from_bytes(body[1:5], "big")
        (n, e), rest = mpis(body[6:], 2)
        (d, p, q, u), _ = mpis(rest[1:], 4)
        # gpg keeps p < q with u = p^-1 mod q; the components want u = q^-1 mod p.
        p, q = q, p
        parts = {"n": n, "e": e, "d": d, "p": p, "q": q, "u": pow(q, -1, p),
                 "e1": d % (p - 1), "e2": d % (q - 1)}
        with open("pgp_deenvelope_fuzz_key.h", "w") as out:
            out.write("// The fuzz target's fixed RSA key, made by gpg (data/make_pgp_deenvelope_seeds.py).\n")
            out.write("#pragma once\n\n#include <cstdint>\n\nnamespace qv::pgpfuzz {\n\n")
            out.write("inline constexpr int64_t kKeyCreated = %d;\n" % created)
            out.write("inline constexpr const char* kPassword = \"%s\";\n" % PASSWORD)
            out.write("struct KeyPart {\n  const char* name;\n  const char* hex;\n};\n")
            out.write("inline constexpr KeyPart kKeyParts[] = {\n")
            for name, value in parts.items():
                out.write('    {"%s", "%X"},\n' % (name, value))
            out.write("};\n\n}  // namespace qv::pgpfuzz\n")
        plain = b"a short text for the fuzz seeds\n" * 3
        os.makedirs("pgp_deenvelope_corpus", exist_ok=True)
        seeds = {
            "gpg_pkesk": ["-z", "0", "-e", "-r", "fuzz@example.org"],
            "gpg_pkesk_zip": ["--compress-algo", "zip", "-e", "-r", "fuzz@example.org"],
            "gpg_skesk": ["-z", "0", "-c"],
            "gpg_skesk_cast5_rfc2440": ["--rfc2440", "--cipher-algo", "CAST5", "-z", "0", "-c"],
            "gpg_skesk_and_pkesk": ["-z", "0", "-c", "-e", "-r", "fuzz@example.org"],
            "gpg_signed": ["-z", "0", "-s"],
            "gpg_signed_zlib": ["--compress-algo", "zlib", "-s"],
            "gpg_sign_encrypt": ["--sign", "-z", "0", "-e", "-r", "fuzz@example.org"],
            "gpg_detached": ["--detach-sign"],
        }
        for name, args in seeds.items():
            message = gpg(home, "-o", "-", *args, stdin=plain)
            with open(os.path.join("pgp_deenvelope_corpus", name), "wb") as out:
                out.write(bytes([255, 63]) + message)
        # From a pipe gpg writes partial lengths; pushed in small pieces.
        piped = gpg(home, "-o", "-", "-z", "0", "-c", stdin=plain * 40)
        with open(os.path.join("pgp_deenvelope_corpus", "gpg_skesk_partial"), "wb") as out:
            out.write(bytes([29, 17]) + piped)
    finally:
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], check=False)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
