#!/usr/bin/env python3
"""Seeds of the unwrap fuzz target (tests/mechanisms/unwrap_corpus): real RSA and DSA keys from
openssl, wrapped as each of the four unwraps expects, encrypted by openssl under the target's fixed
keys. Seed layout: one selector byte (bits 0-1 unwrap: 0 own format, 1 PGP 2, 2 OpenPGP sum,
3 OpenPGP SHA-1; bits 2-3 cipher: 0 AES, 1 3DES, 2 CAST; bits 4-5 key: 0 RSA, 1 DSA, 2 Elgamal),
then the wrapped bytes. Run: python3 make_unwrap_seeds.py ../unwrap_corpus"""
import hashlib, os, re, subprocess, sys

# The fuzz target's fixed keys and IVs.
CIPHERS = {
    0: ("aes-128", "000102030405060708090a0b0c0d0e0f", "0f0e0d0c0b0a09080706050403020100"),
    1: ("des-ede3", "0123456789abcdef23456789abcdef01456789abcdef0123", "1234567890abcdef"),
    2: ("cast5", "0123456712345678234567893456789a", "fedcba9876543210"),
}

def enc(cipher, mode, data):
    name, key, iv = CIPHERS[cipher]
    return subprocess.run(["openssl", "enc", "-provider", "legacy", "-provider", "default",
                           "-%s-%s" % (name, mode), "-nopad", "-K", key, "-iv", iv],
                          input=data, capture_output=True, check=True).stdout

def rsa_numbers():
    pem = subprocess.run(["openssl", "genrsa", "1024"], capture_output=True, check=True).stdout
    text = subprocess.run(["openssl", "rsa", "-text", "-noout"], input=pem, capture_output=True,
                          check=True).stdout.decode()
    der = subprocess.run(["openssl", "rsa", "-outform", "DER", "-traditional"], input=pem,
                         capture_output=True, check=True).stdout
    def field(name):
        m = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
        return int(m.group(1).replace(":", "").replace(" ", "").replace("\n", ""), 16)
    return der, field("privateExponent"), field("prime1"), field("prime2")

def mpi(value):
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return value.bit_length().to_bytes(2, "big"), raw

def sum16(data):
    return (sum(data) & 0xFFFF).to_bytes(2, "big")

def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    der, d, p, q = rsa_numbers()
    u = pow(p, -1, q)
    mpis = [mpi(x) for x in (d, p, q, u)]
    plain = b"".join(h + v for h, v in mpis)
    seeds = {}
    for cipher in CIPHERS:
        block = 16 if cipher == 0 else 8
        pad = block - len(der) % block
        seeds["own_%d" % cipher] = bytes([0 | cipher << 2]) + enc(cipher, "cbc", der + bytes([pad]) * pad)
        # PGP 2: values encrypted as one CFB stream, bit counts in the clear.
        stream = enc(cipher, "cfb", b"".join(v for _, v in mpis))
        area, at = b"", 0
        for h, v in mpis:
            area += h + stream[at:at + len(v)]
            at += len(v)
        seeds["pgp2_%d" % cipher] = bytes([1 | cipher << 2]) + area + sum16(plain)
        seeds["openpgp_sum_%d" % cipher] = bytes([2 | cipher << 2]) + enc(cipher, "cfb", plain + sum16(plain))
        seeds["openpgp_sha1_%d" % cipher] = (bytes([3 | cipher << 2]) +
                                             enc(cipher, "cfb", plain + hashlib.sha1(plain).digest()))
    x = int.from_bytes(os.urandom(20), "big") | (1 << 159)
    h, v = mpi(x)
    seeds["pgp2_dsa"] = bytes([1 | 1 << 4]) + h + enc(0, "cfb", v) + sum16(h + v)
    for name, data in seeds.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

main(sys.argv[1] if len(sys.argv) > 1 else "unwrap_corpus")
