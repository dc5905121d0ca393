#!/usr/bin/env python3
"""Independent reference for the pool's fixed values: stirring with SHA-256 (hashlib) and the
X9.17 generator with AES-128 (the cryptography package over libcrypto). Prints the initialisation
self-test values and the X9.31 variable-seed rows that randomness/x917_selftest.cpp holds.

Reading for the output value: getRandomOutput does not re-key the generator that selfTestX917
left keyed (it is initialised and has produced 3 blocks), so the 32 output bytes come from that
generator."""
import hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def stir(pool):
    pool = bytearray(pool)
    for i in range(0, 256, 32):
        start = (i - 32) % 256
        data = bytes(pool[(start + j) % 256] for j in range(96))
        pool[i:i + 32] = hashlib.sha256(data).digest()
    return bytes(pool)


class X917:
    def __init__(self, key, v, dt=None):
        self.key, self.v, self.dt = key, v, dt

    def generate(self, data):
        out = bytearray()
        i_block = bytearray(16)
        for off in range(0, len(data), 16):
            chunk = data[off:off + 16]
            if self.dt is not None:
                i_block = bytearray(self.dt)
            else:
                i_block[:len(chunk)] = chunk
            i_enc = aes(self.key, bytes(i_block))
            r = aes(self.key, xor(i_enc, self.v))
            out += r[:len(chunk)]
            self.v = aes(self.key, xor(r, i_enc))
            i_block = bytearray(i_enc)
            if self.dt is not None:
                self.dt = ((int.from_bytes(self.dt, 'big') + 1) % (1 << 128)).to_bytes(16, 'big')
        return bytes(out)


def hexs(b):
    return b.hex()


def self_test_values():
    pool = stir(bytes(256))
    vals = {'mix1': pool[0:16], 'mix1At64': pool[64:80]}
    pool = stir(pool)
    vals['mix2'] = pool[0:16]
    pool = stir(pool)
    vals['mix3'] = pool[0:16]
    gen = X917(pool[0:16], pool[16:32])
    buf = bytes(16)
    runs = []
    for _ in range(3):
        buf = gen.generate(buf)
        runs.append(buf)
    vals['x917'] = runs
    # getRandomOutput: export = ~pool, both stirred, generator over the export pool, fold.
    export = bytes((~b) & 0xFF for b in pool)
    pool = stir(pool)
    export = stir(export)
    export = gen.generate(export)
    vals['output'] = bytes(export[i] ^ export[i + 128] for i in range(32))
    return vals


def vst_rows(key, dt, count):
    rows = []
    v = 1 << 127
    dt_int = int.from_bytes(dt, 'big')
    for _ in range(count):
        dt_b = dt_int.to_bytes(16, 'big')
        gen = X917(key, v.to_bytes(16, 'big'), dt_b)
        rows.append(gen.generate(dt_b))
        v = (v >> 1) | (1 << 127)
        dt_int += 1
    return rows


def mct(key, dt, v):
    gen = X917(key, v, dt)
    out = None
    for _ in range(10000):
        out = gen.generate(bytes(16))
    return out


if __name__ == '__main__':
    vals = self_test_values()
    for name in ('mix1', 'mix1At64', 'mix2', 'mix3', 'output'):
        print(name, hexs(vals[name]))
    for i, r in enumerate(vals['x917']):
        print('x917', i, hexs(r))
    key = bytes.fromhex('f3b1666d13607242ed061cabb8d46202')
    dt = bytes.fromhex('e6b3be782a23fa62d71d4afbb0e922f9')
    for i, r in enumerate(vst_rows(key, dt, 64)):
        print('vst', i, hexs(r))
    print('mct', hexs(mct(bytes.fromhex('9f5b51200bf334b5d82be8c37255c848'),
                          bytes.fromhex('6376bbe52902ba3b67c925fa701f11ac'),
                          bytes.fromhex('572c8e76872647977e74fbddc49501d1'))))
