"""Key derivation and exchange hashes computed independently of the library.

Each line of standard input is one request; each answer is one line of hex.
  kdf HASH KHEX HHEX SIDHEX LABEL NBYTES  paramiko's Transport._compute_key on K, H, session id
  hash HASH FIELD...                      HASH over the fields, each "s:HEX" (string), "m:HEX"
                                          (mpint), "u:N" (uint32) or "g14p" (the RFC 3526
                                          2048-bit MODP prime as an mpint)
"""
import hashlib
import socket
import struct
import sys

import paramiko

RFC3526_GROUP14 = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def mpint(value):
    m = paramiko.Message()
    m.add_mpint(value)
    return m.asbytes()


def field(text):
    if text == "g14p":
        return mpint(RFC3526_GROUP14)
    kind, value = text.split(":", 1)
    if kind == "u":
        return struct.pack(">I", int(value))
    data = bytes.fromhex(value)
    if kind == "s":
        return struct.pack(">I", len(data)) + data
    return mpint(int.from_bytes(data, "big"))


def main():
    a, _ = socket.socketpair()
    transport = paramiko.Transport(a)
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        algo = {"sha1": hashlib.sha1, "sha256": hashlib.sha256}[parts[1]]
        if parts[0] == "kdf":
            engine = type("Engine", (), {})()
            engine.hash_algo = algo
            transport.kex_engine = engine
            transport.K = int(parts[2], 16)
            transport.H = bytes.fromhex(parts[3])
            transport.session_id = bytes.fromhex(parts[4])
            print(transport._compute_key(parts[5], int(parts[6])).hex(), flush=True)
        else:
            print(algo(b"".join(field(f) for f in parts[2:])).hexdigest(), flush=True)


if __name__ == "__main__":
    main()
