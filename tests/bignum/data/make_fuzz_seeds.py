#!/usr/bin/env python3
"""Seed corpus of the big-number fuzz target: every operation with operands at the boundary
lengths (one word, a word plus a byte, the Karatsuba threshold, 1024/2048 bits, the largest
operand the target takes). Run from tests/bignum/data."""
import os
import random

rng = random.Random(7)
LENGTHS = [1, 4, 5, 8, 63, 64, 65, 128, 129, 256, 264]


def operand(n, negative=False):
    body = bytes([0xFF if rng.random() < 0.3 else rng.randrange(256) for _ in range(n)])
    body = bytes([body[0] | 0x80]) + body[1:] if n else body
    return (n | (0x8000 if negative else 0)).to_bytes(2, "big") + body


os.makedirs("fuzz_seeds", exist_ok=True)
count = 0
for op in range(10):
    for la in LENGTHS:
        lb = rng.choice(LENGTHS)
        lm = rng.choice([n for n in LENGTHS if n <= 256])
        m = bytearray(operand(lm))
        m[-1] |= 1
        data = bytes([op]) + operand(la, negative=(op == 0 and la % 2 == 1)) + operand(min(lb, 64 if op in (6, 7) else lb)) + bytes(m)
        with open("fuzz_seeds/op%d_len%d" % (op, la), "wb") as f:
            f.write(data)
        count += 1
print(count, "seeds")
