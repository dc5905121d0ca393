#!/usr/bin/python3
# Writes the seeds of the envelope fuzz targets: openssl -stream payloads, python zlib streams
# and the test format's own framing. Run from the repository root; needs openssl.
import hashlib, os, subprocess, sys, zlib

AES_KEY = bytes(range(16))
CMS_IV = bytes(0xA0 + i for i in range(16))
here = os.path.dirname(os.path.abspath(__file__))
stream_dir = os.path.join(here, "..", "deenvelope_stream_corpus")
state_dir = os.path.join(here, "..", "envelope_state_corpus")

# Selector bits of deenvelope_stream_fuzz.
PGP, COMPRESS, CIPHER, SIZED, MDC, RAW, MAC = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40

def openssl(args, data):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout

def enc(mode, iv, data):
    return openssl(["enc", "-aes-128-" + mode, "-K", AES_KEY.hex(), "-iv", iv.hex()], data)

def segments(payload, size):
    out = b""
    for i in range(0, len(payload), size):
        chunk = payload[i:i + size]
        n = len(chunk)
        out += b"\x04" + (bytes([n]) if n < 128 else b"\x81" + bytes([n]) if n < 256 else b"\x82" + n.to_bytes(2, "big")) + chunk
    return out + b"\x00\x00"

def cms_stream_payload(data):
    # The IV and the encrypted content's segments of an EncryptedData written with -stream.
    der = openssl(["cms", "-EncryptedData_encrypt", "-binary", "-aes-128-cbc", "-secretkey",
                   AES_KEY.hex(), "-stream", "-outform", "DER"], data)
    iv_at = der.index(b"\x04\x10", 30) + 2
    iv = der[iv_at:iv_at + 16]
    pos = iv_at + 16 + 2  # past A0 80
    start = pos
    while der[pos:pos + 2] != b"\x00\x00":
        length, header = der[pos + 1], 2
        if length & 0x80:
            count = length & 0x7F
            length, header = int.from_bytes(der[pos + 2:pos + 2 + count], "big"), 2 + count
        pos += header + length
    return iv, der[start:pos + 2]

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

text = b"".join(b"line %d of the seed text\n" % i for i in range(120))
iv, body = cms_stream_payload(text[:1500])
write(stream_dir, "cms_aes_stream", bytes([CIPHER, 97, 33]) + iv + body)
write(stream_dir, "cms_zlib", bytes([COMPRESS, 200, 64]) + segments(zlib.compress(text, 9), 300))
write(stream_dir, "cms_aes_known", bytes([CIPHER | SIZED, 255, 255]) + CMS_IV + enc("cbc", CMS_IV, text[:333]))
write(stream_dir, "cms_plain_empty_segments", bytes([0, 3, 5]) + bytes.fromhex("0401410400040004000405") + b"hello" + b"\x00\x00")
raw = zlib.compressobj(9, zlib.DEFLATED, -13)
write(stream_dir, "pgp_raw_deflate", bytes([PGP | COMPRESS | RAW, 50, 9]) + raw.compress(text) + raw.flush())
prefix = bytes(range(50, 66))
prefix += prefix[14:16]
plain = prefix + text[:600] + b"\xd3\x14"
plain += hashlib.sha1(plain).digest()
cipher = enc("cfb", bytes(16), plain)
framed = b"\xe9" + cipher[:512] + bytes([len(cipher) - 512]) + cipher[512:]
write(stream_dir, "pgp_partial_mdc", bytes([PGP | CIPHER | SIZED | MDC, 13, 21]) + bytes(16) + framed)

# envelope_state_fuzz: a kind byte, then (operation, argument) pairs: 0 push, 1 pop, 2 flush,
# 3 declare the size, 4 set the buffer size, 5 destroy and start again (see the target).
write(state_dir, "cms_push_pop_flush", bytes([0x04, 0, 200, 1, 16, 0, 90, 2, 0, 1, 100, 1, 255]))
write(state_dir, "pgp_sized", bytes([0x05, 3, 40, 0, 40, 2, 0, 1, 64, 2, 0, 1, 255]))
write(state_dir, "deenvelope_roundtrip", bytes([0x80 | 0x04, 0, 250, 0, 250, 1, 40, 2, 0, 1, 200, 1, 200]))
write(state_dir, "compress_small_buffer", bytes([0x02, 4, 0, 0, 255, 0, 255, 0, 255, 2, 0, 1, 33, 2, 0, 1, 33, 5, 0, 0, 9, 2, 0]))
write(state_dir, "mac_deenvelope_destroyed_early", bytes([0x80 | 0x10, 0, 60, 5, 0, 0, 255, 2, 0, 1, 255]))
