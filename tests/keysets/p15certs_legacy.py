#!/usr/bin/python3
"""Older forms of a stored private key, made from a key file the library wrote:

  p15certs_legacy.py FILE PASSWORD OUTDIR

writes into OUTDIR
  legacy_mac.p15   the [4] form with its MAC over the encrypted bytes alone, under a 16-byte
                   HMAC-SHA1 key derived with "authentication"
  legacy_flipped.p15  the same with one encrypted byte flipped
  form2.p15        the [2] form: the password recipient wraps the content cipher's key itself,
                   with no MAC
  form2_badpad.p15 the [2] form with the padding of the decrypted key damaged
"""
import os
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p15keys_reader as reader  # noqa: E402
from pkcs15_schema import der  # noqa: E402


def rebuild(node, path, replacement):
    """node's encoding with the descendant at path (child indexes) replaced."""
    if not path:
        return replacement
    children = node.children()
    parts = [c.der for c in children]
    parts[path[0]] = rebuild(children[path[0]], path[1:], replacement)
    return der(node.tag, b"".join(parts))


def cbc(cipher, key, iv, data, encrypt):
    c = Cipher(cipher(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pwri_wrap(cipher, kek, iv, key, block):
    """RFC 3211 2.3.1: length, check bytes, key, padding; two CBC passes."""
    body = bytes([len(key)]) + bytes(b ^ 0xFF for b in key[:3]) + key
    size = max(2 * block, (len(body) + block - 1) // block * block)
    body += os.urandom(size - len(body))
    first = cbc(cipher, kek, iv, body, True)
    return cbc(cipher, kek, first[-block:], first, True)


def find_private_key(top):
    """The path to the protected [4] object and the object itself."""
    token = top.children()[1].children()[0]
    objects = token.children()[1]
    for index, collection in enumerate(objects.children()):
        if collection.tag != 0xA0:
            continue
        key_object = collection.children()[0].children()[0]
        value = key_object.children()[-1]
        protected = value.children()[0].children()[0]
        path = [1, 0, 1, index, 0, 0, len(key_object.children()) - 1, 0, 0]
        return path, protected
    raise SystemExit("no private key")


def main(path, password, outdir):
    data = open(path, "rb").read()
    top = reader.Tlv(data)
    where, protected = find_private_key(top)
    version, recipients, content_info, mac_value = protected.children()
    record = recipients.children()[0]
    _, kdf_alg, kek_alg, wrapped = record.children()
    params = kdf_alg.children()[1].children()
    salt, iterations = params[0].content, int.from_bytes(params[1].content, "big")
    inner = kek_alg.children()[1].children()
    cipher, key_len = reader.CIPHERS[inner[0].oid()]
    block = cipher.block_size // 8
    prf = hashes.SHA1
    if len(params) > 2 and params[-1].tag == 0x30:
        prf = reader.HASHES[params[-1].children()[0].oid()]
    kek = PBKDF2HMAC(prf(), key_len, salt, iterations).derive(password)
    secret = reader.pwri_unwrap(cipher, kek, inner[1].content, wrapped.content, block)
    _, auth_alg, encrypted = content_info.children()
    enc_alg = auth_alg.children()[1].children()[-2]
    enc_cipher, enc_len = reader.CIPHERS[enc_alg.children()[0].oid()]
    enc_key = PBKDF2HMAC(hashes.SHA1(), enc_len, b"encryption", 1).derive(secret)
    enc_iv = enc_alg.children()[1].content
    plain = cbc(enc_cipher, enc_key, enc_iv, encrypted.content, False)

    # The MAC of old: HMAC-SHA1 under a 16-byte key over the encrypted bytes alone.
    mac_key = PBKDF2HMAC(hashes.SHA1(), 16, b"authentication", 1).derive(secret)
    h = hmac.HMAC(mac_key, hashes.SHA1())
    h.update(encrypted.content)
    old_mac = h.finalize()
    legacy = der(0xA4, version.der + recipients.der + content_info.der + der(0x04, old_mac))
    outputs = {"legacy_mac.p15": rebuild(top, where, legacy)}
    damaged = bytearray(encrypted.content)
    damaged[len(damaged) // 2] ^= 0x01
    damaged_info = der(content_info.tag, content_info.children()[0].der + auth_alg.der +
                       der(encrypted.tag, bytes(damaged)))
    outputs["legacy_flipped.p15"] = rebuild(
        top, where, der(0xA4, version.der + recipients.der + damaged_info + der(0x04, old_mac)))

    # The [2] form: a fresh content key under the same password key, the key encrypted under it.
    content_key = os.urandom(enc_len)
    new_wrapped = pwri_wrap(cipher, kek, inner[1].content, content_key, block)
    new_record = der(record.tag, b"".join(c.der for c in record.children()[:3]) +
                     der(0x04, new_wrapped))
    new_recipients = der(0x31, new_record)
    content_iv = os.urandom(block)
    for name, body in (("form2.p15", plain), ("form2_badpad.p15", plain[:-1] + b"\x00")):
        encrypted2 = cbc(enc_cipher, content_key, content_iv, body, True)
        enc_alg2 = der(0x30, enc_alg.children()[0].der + der(0x04, content_iv))
        info2 = der(0x30, content_info.children()[0].der + enc_alg2 + der(0x80, encrypted2))
        form2 = der(0xA2, version.der + new_recipients + info2)
        outputs[name] = rebuild(top, where, form2)
    for name, content in outputs.items():
        with open(os.path.join(outdir, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2].encode(), sys.argv[3])
