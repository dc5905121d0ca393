#!/usr/bin/python3
"""Key rings that gpg won't write, for the ring reader's tests.

  pgp_fixtures.py pgpy-aes256 OUT PASSWORD   pgpy secret key, AES-256 with a SHA-256 S2K
  pgp_fixtures.py pgpy-image OUT            pgpy public key with a 9000-byte image user attribute
  pgp_fixtures.py v3 OUT                     version 3 RSA public key and user ID
  pgp_fixtures.py sum16 OUT PASSWORD         version 4 RSA secret key with the 16-bit checksum
  pgp_fixtures.py legacy OUT                 secret key whose usage octet is a bare cipher number
  pgp_fixtures.py rsa768 OUT                 version 4 RSA public key of 768 bits
  pgp_fixtures.py unprotected OUT            version 4 RSA secret key without protection

Each key has the user ID "<kind> <kind>@example.org>"; the key ID (version 4 formula) of the
primary key is printed in hex.
"""
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def mpi(value):
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return struct.pack(">H", value.bit_length()) + raw


def packet(tag, body):
    """New-format packet header (RFC 4880 4.2.2)."""
    n = len(body)
    if n < 192:
        length = bytes([n])
    elif n < 8384:
        n -= 192
        length = bytes([(n >> 8) + 192, n & 0xFF])
    else:
        length = b"\xff" + struct.pack(">I", n)
    return bytes([0xC0 | tag]) + length + body


def old_packet(tag, body):
    return bytes([0x80 | (tag << 2) | 1]) + struct.pack(">H", len(body)) + body


def key_id(version, created, algo, components):
    body = bytes([4]) + struct.pack(">I", created) + bytes([algo]) + components
    digest = hashlib.sha1(b"\x99" + struct.pack(">H", len(body)) + body).digest()
    return digest[-8:].hex().upper()


def rsa_key(bits):
    if bits < 1024:
        # The library's generator refuses keys this short; build one from two primes.
        from cryptography.hazmat.primitives.asymmetric.rsa import rsa_crt_iqmp
        import secrets

        def prime(b):
            while True:
                c = secrets.randbits(b) | (1 << (b - 1)) | 1
                if all(pow(a, c - 1, c) == 1 for a in (2, 3, 5, 7, 11, 13)):
                    return c

        while True:
            p, q = prime(bits // 2), prime(bits // 2)
            n = p * q
            if p != q and n.bit_length() == bits:
                break
        e = 65537
        d = pow(e, -1, (p - 1) * (q - 1))
        return n, e, d, p, q, rsa_crt_iqmp(p, q)
    key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
    numbers = key.private_numbers()
    return (numbers.public_numbers.n, numbers.public_numbers.e, numbers.d, numbers.p, numbers.q,
            numbers.iqmp)


CREATED = 0x5F000000


def public_body(version, n, e):
    head = bytes([version]) + struct.pack(">I", CREATED)
    if version < 4:
        head += struct.pack(">H", 0)
    return head + bytes([1]) + mpi(n) + mpi(e)


def s2k_key(password, salt, count_byte, hash_name, size):
    count = (16 + (count_byte & 15)) << ((count_byte >> 4) + 6)
    data = salt + password
    out = b""
    preload = 0
    while len(out) < size:
        h = hashlib.new(hash_name)
        h.update(b"\x00" * preload)
        full, rest = divmod(max(count, len(data)), len(data))
        h.update(data * full + data[:rest])
        out += h.digest()
        preload += 1
    return out[:size]


def secret_sum16(password, kind):
    n, e, d, p, q, u = rsa_key(2048)
    # RFC 4880 5.5.3: u is p^-1 mod q, with p < q.
    if p > q:
        p, q = q, p
    u = pow(p, -1, q)
    secret = mpi(d) + mpi(p) + mpi(q) + mpi(u)
    secret += struct.pack(">H", sum(secret) & 0xFFFF)
    salt, iv, count_byte = os.urandom(8), os.urandom(16), 0x60
    key = s2k_key(password.encode(), salt, count_byte, "sha1", 16)
    enc = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    protected = enc.update(secret) + enc.finalize()
    body = public_body(4, n, e) + bytes([255, 7, 3, 2]) + salt + bytes([count_byte]) + iv
    return body + protected, n, e, kind


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def user_id(kind):
    return f"{kind} <{kind}@example.org>".encode()


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "pgpy-aes256" or kind == "pgpy-image":
        import pgpy
        from pgpy.constants import (CompressionAlgorithm, HashAlgorithm, KeyFlags,
                                    PubKeyAlgorithm, SymmetricKeyAlgorithm)
        key = pgpy.PGPKey.new(PubKeyAlgorithm.RSAEncryptOrSign, 2048)
        uid = pgpy.PGPUID.new(kind, email=f"{kind}@example.org")
        key.add_uid(uid, usage={KeyFlags.Sign, KeyFlags.Certify}, hashes=[HashAlgorithm.SHA256],
                    ciphers=[SymmetricKeyAlgorithm.AES256],
                    compression=[CompressionAlgorithm.Uncompressed])
        if kind == "pgpy-image":
            # A JPEG-tagged image big enough that the group outgrows the reader's buffer.
            image = b"\xff\xd8\xff\xe0" + os.urandom(9000) + b"\xff\xd9"
            photo = pgpy.PGPUID.new(bytearray(image))
            key.add_uid(photo, selfsign=True)
            write(out, bytes(key.pubkey))
        else:
            key.protect(sys.argv[3], SymmetricKeyAlgorithm.AES256, HashAlgorithm.SHA256)
            write(out, bytes(key))
        print(key.fingerprint.keyid)
        return
    if kind == "v3":
        n, e, *_ = rsa_key(1024)
        body = public_body(3, n, e)
        write(out, old_packet(6, body) + old_packet(13, user_id(kind)))
        print(key_id(3, CREATED, 1, mpi(n) + mpi(e)), n.to_bytes(128, "big")[-8:].hex().upper())
        return
    if kind == "sum16":
        body, n, e, _ = secret_sum16(sys.argv[3], kind)
        write(out, packet(5, body) + packet(13, user_id(kind)))
    elif kind == "legacy":
        n, e, *_ = rsa_key(2048)
        body = public_body(4, n, e) + bytes([7]) + os.urandom(16) + os.urandom(300)
        write(out, packet(5, body) + packet(13, user_id(kind)))
    elif kind == "unprotected":
        n, e, d, p, q, u = rsa_key(2048)
        secret = mpi(d) + mpi(p) + mpi(q) + mpi(u)
        body = public_body(4, n, e) + bytes([0]) + secret + struct.pack(">H", sum(secret) & 0xFFFF)
        write(out, packet(5, body) + packet(13, user_id(kind)))
    elif kind == "rsa768":
        n, e, *_ = rsa_key(768)
        write(out, packet(6, public_body(4, n, e)) + packet(13, user_id(kind)))
    else:
        sys.exit("unknown fixture " + kind)
    print(key_id(4, CREATED, 1, mpi(n) + mpi(e)))


if __name__ == "__main__":
    main()
