#!/usr/bin/python3
"""Independent TLS 1.0-1.2 CBC record protection (RFC 5246 6.2.3.2, RFC 7366) for the tests.

tls_rec_ref.py wrap|unwrap CIPHER MAC ETM EXPLICIT VERSION SEQ TYPE ENCKEY MACKEY IV RECORDS [PAD]
  CIPHER aes|3des, MAC sha1|sha256, ETM and EXPLICIT 0|1, hex keys and IV (the chained IV when
  EXPLICIT is 0), RECORDS comma-separated hex: payloads to wrap or whole records to unwrap.
  PAD (wrap only) is the padding length byte of the last record, else the least.
Prints the records or payloads, comma-separated hex; a bad MAC or padding exits 1.
"""
import hashlib, hmac, os, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    TripleDES = algorithms.TripleDES


def cbc(cipher, key, iv, data, encrypt):
    algo = algorithms.AES(key) if cipher == "aes" else TripleDES(key)
    c = Cipher(algo, modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def mac(name, key, seq, rtype, version, data):
    header = struct.pack(">QBBBH", seq, rtype, 3, version, len(data))
    return hmac.new(key, header + data, getattr(hashlib, name)).digest()


def main():
    (op, cipher, macname, etm, explicit, version, seq, rtype, ekey, mkey, iv, records) = sys.argv[1:13]
    pad = int(sys.argv[13]) if len(sys.argv) > 13 else None
    etm, explicit, version, seq, rtype = int(etm), int(explicit), int(version), int(seq), int(rtype)
    ekey, mkey, iv = bytes.fromhex(ekey), bytes.fromhex(mkey), bytes.fromhex(iv)
    bs = 16 if cipher == "aes" else 8
    out = []
    items = records.split(",")
    for index, item in enumerate(items):
        data = bytes.fromhex(item)
        if op == "wrap":
            if explicit:
                iv = os.urandom(bs)
            if not etm:
                data += mac(macname, mkey, seq, rtype, version, data)
            p = pad if pad is not None and index == len(items) - 1 else (bs - (len(data) + 1) % bs) % bs
            data += bytes([p]) * (p + 1)
            ct = cbc(cipher, ekey, iv, data, True)
            body = (iv if explicit else b"") + ct
            if etm:
                body += mac(macname, mkey, seq, rtype, version, body)
            out.append(struct.pack(">BBBH", rtype, 3, version, len(body)) + body)
            if not explicit:
                iv = ct[-bs:]
        else:
            assert data[0] == rtype and data[1:3] == bytes([3, version])
            body = data[5:]
            msize = hashlib.new(macname).digest_size
            if etm:
                body, tag = body[:-msize], body[-msize:]
                if not hmac.compare_digest(tag, mac(macname, mkey, seq, rtype, version, body)):
                    sys.exit(1)
            if explicit:
                iv, body = body[:bs], body[bs:]
            plain = cbc(cipher, ekey, iv, body, False)
            if not explicit:
                iv = body[-bs:]
            p = plain[-1]
            if p + 1 > len(plain) or plain[-(p + 1):] != bytes([p]) * (p + 1):
                sys.exit(1)
            plain = plain[:-(p + 1)]
            if not etm:
                plain, tag = plain[:-msize], plain[-msize:]
                if not hmac.compare_digest(tag, mac(macname, mkey, seq, rtype, version, plain)):
                    sys.exit(1)
            out.append(plain)
        seq += 1
    print(",".join(x.hex() for x in out))


main()
