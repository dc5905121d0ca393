#!/usr/bin/python3
# Independent reader of a stored private key: finds the private-key object of a PKCS #15 file,
# unwraps the password recipient (RFC 3211, PBKDF2), derives the generic secret's encryption and
# MAC keys (RFC 6476's labels), checks the MAC and decrypts the key. Prints the iteration count,
# the MAC key length that matched and the key's components in hex, one a line.
import sys
from asn1crypto import core
from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

CIPHERS = {'2.16.840.1.101.3.4.1.2': (algorithms.AES, 16), '2.16.840.1.101.3.4.1.22': (algorithms.AES, 24),
           '2.16.840.1.101.3.4.1.42': (algorithms.AES, 32), '1.2.840.113549.3.7': (algorithms.TripleDES, 24)}
HASHES = {'1.2.840.113549.2.7': hashes.SHA1, '1.2.840.113549.2.9': hashes.SHA256,
          '1.2.840.113549.2.10': hashes.SHA384, '1.2.840.113549.2.11': hashes.SHA512}

class Tlv:
    def __init__(self, data, pos=0):
        self.tag = data[pos]
        length, p = data[pos + 1], pos + 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[p:p + count], 'big')
            p += count
        self.content = data[p:p + length]
        self.der = data[pos:p + length]
        self.end = p + length

    def children(self):
        out, pos = [], 0
        while pos < len(self.content):
            item = Tlv(self.content, pos)
            out.append(item)
            pos = item.end
        return out

    def oid(self):
        return core.ObjectIdentifier.load(self.der).dotted

def cbc_decrypt(cipher, key, iv, data):
    d = Cipher(cipher(key), modes.CBC(iv)).decryptor()
    return d.update(data) + d.finalize()

def pwri_unwrap(cipher, kek, iv, wrapped, block):
    # RFC 3211 2.3.2: the last block first, then the inner pass, then the outer one.
    n = len(wrapped)
    tn = cbc_decrypt(cipher, kek, wrapped[n - 2 * block:n - block], wrapped[n - block:])
    inner = cbc_decrypt(cipher, kek, tn, wrapped[:n - block])
    plain = cbc_decrypt(cipher, kek, iv, inner + tn)
    key = plain[4:4 + plain[0]]
    if bytes(b ^ 0xFF for b in plain[1:4]) != key[:3]:
        raise SystemExit("check bytes differ: wrong password")
    return key

def main(path, password):
    top = Tlv(open(path, 'rb').read())
    token = top.children()[1].children()[0]
    objects = token.children()[1]
    for collection in objects.children():
        if collection.tag != 0xA0:
            continue
        key_object = collection.children()[0].children()[0]
        protected = key_object.children()[-1].children()[0].children()[0]
        assert protected.tag == 0xA4, hex(protected.tag)
        _, recipients, content_info, mac_value = protected.children()
        _, kdf_alg, kek_alg, wrapped = recipients.children()[0].children()
        params = kdf_alg.children()[1].children()
        salt, iterations = params[0].content, int.from_bytes(params[1].content, 'big')
        prf = hashes.SHA1
        if len(params) > 2 and params[-1].tag == 0x30:
            prf = HASHES[params[-1].children()[0].oid()]
        inner = kek_alg.children()[1].children()
        cipher, key_len = CIPHERS[inner[0].oid()]
        kek = PBKDF2HMAC(prf(), key_len, salt, iterations).derive(password)
        secret = pwri_unwrap(cipher, kek, inner[1].content, wrapped.content,
                             cipher.block_size // 8)
        print("iterations", iterations)
        _, auth_alg, encrypted = content_info.children()
        enc_alg, mac_alg = auth_alg.children()[1].children()[-2:]
        enc_cipher, enc_len = CIPHERS[enc_alg.children()[0].oid()]
        mac_hash = HASHES[mac_alg.children()[0].oid()]
        enc_key = PBKDF2HMAC(hashes.SHA1(), enc_len, b"encryption", 1).derive(secret)
        matched = None
        for mac_len in (16, 20, 32, 48, 64):
            mac_key = PBKDF2HMAC(hashes.SHA1(), mac_len, b"authentication", 1).derive(secret)
            h = hmac.HMAC(mac_key, mac_hash())
            h.update(auth_alg.der + encrypted.content)
            if h.finalize() == mac_value.content:
                matched = mac_len
                break
        if matched is None:
            raise SystemExit("MAC mismatch")
        print("mackey", matched)
        plain = cbc_decrypt(enc_cipher, enc_key, enc_alg.children()[1].content, encrypted.content)
        unpadder = padding.PKCS7(enc_cipher.block_size).unpadder()
        plain = unpadder.update(plain) + unpadder.finalize()
        for item in Tlv(plain).children():
            print('%x' % int.from_bytes(item.content, 'big'))
        return
    raise SystemExit("no private key")

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2].encode())
