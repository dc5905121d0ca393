#!/usr/bin/env python3
"""Makes the big-number self-test vectors with python's own integers (an arithmetic independent
of ours) and writes bn_selftest_vectors.h beside the self-test. Run from the repository root:
    python3 bignum/selftest_vectors/make_vectors.py > bignum/bn_selftest_vectors.h
Deterministic: the same script always writes the same file."""

import random

NEG = 0x800000
rng = random.Random(0x51564E)


def be(v):
    v = abs(v)
    return v.to_bytes((v.bit_length() + 7) // 8, "big")


def lit(b):
    return '"' + "".join("\\x%02X" % x for x in b) + '"'


def words_of(v):
    out = []
    while v:
        out.append(v & 0xFFFFFFFF)
        v >>= 32
    return out


def rnd(nbytes, top=None):
    v = rng.getrandbits(8 * nbytes) | (1 << (8 * nbytes - 1))
    return v


def row(a, b=None, word=0, expected=0, result=None, second=None, b_len=None, neg_a=False,
        neg_result=False):
    assert a >= 2, a
    fields = []
    ab = be(a)
    assert 1 <= len(ab) <= 32
    fields.append(str(len(ab) + (NEG if neg_a else 0)))
    fields.append(lit(ab))
    if b_len is not None:
        fields.append(str(b_len))
        fields.append("nullptr")
    elif b is None:
        fields.append("0")
        fields.append("nullptr")
    else:
        assert b >= 2, b
        bb = be(b)
        assert len(bb) <= 32
        fields.append(str(len(bb)))
        fields.append(lit(bb))
    fields.append("0x%08Xu" % word)
    if result is None:
        fields.append(str(expected))
        fields.append("nullptr")
    else:
        assert abs(result) >= 2, result
        rb = be(result)
        fields.append(str(len(rb) + (NEG if neg_result else 0)))
        fields.append(lit(rb))
    if second is None:
        fields.append("0")
        fields.append("nullptr")
    else:
        assert second >= 2
        sb = be(second)
        fields.append(str(len(sb)))
        fields.append(lit(sb))
    return "    {" + ", ".join(fields) + "},"


def table(name, rows, count):
    assert len(rows) == count, (name, len(rows))
    out = ["inline constexpr BnSelfTestRow %s[] = {" % name]
    out += rows
    out.append("    {0, nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr},")
    out.append("};")
    out.append("static_assert(std::size(%s) == %d + 1);" % (name, count))
    return "\n".join(out)


def cmp(a, b):
    return (a > b) - (a < b)


# Comparisons: equal, smaller, larger, lengths that differ, a difference in the low word only.
cmp_rows = []
x = rnd(16)
for a, b in [(x, x), (x, x + 1), (x + (1 << 100), x), (rnd(4), rnd(12)), (rnd(20), rnd(8)),
             (0x1234567800000002, 0x1234567800000003), (rnd(32), rnd(32))]:
    cmp_rows.append(row(a, b, expected=cmp(a, b)))

# Addition/subtraction: a + b = c; c - b = a. Negative a rows give negative subtraction results.
addsub = []
pairs = [
    (0xFFFFFFFF, 0x02, False),                       # carry into a new word
    ((1 << 64) - 1, 0x10, False),                    # carry through two words
    ((1 << 256) - 2, 0x05, False),                   # carry out of a full 32-byte value
    (0x100000002, 0xFFFFFFFF, False),
    (rnd(12), rnd(12), False),
    (rnd(31), rnd(7), False),
    (rnd(5), rnd(29), False),
    (0x05, 0x12, True),                              # -5 + 18 = 13, 13 - 18 = -5
    (0x1FFFFFFFF, 0x200000005, True),                # shrinks to one word
    (rnd(16), (1 << 128) + 7, True),
    (rnd(9) , rnd(9) | (1 << 72), True),
    (0x0123456789ABCDEF0123456789ABCDEF, 0x0123456789ABCDEF0123456789ABCDF1, True),  # c = 2
    (rnd(24), rnd(24), False),
]
for a, b, neg in pairs:
    av = -a if neg else a
    if neg and b < a:
        b, a = a, b
        av = -a
    c = av + b
    assert c >= 2, (a, b)
    addsub.append(row(a, b, result=c, neg_a=neg))

# Shifts: counts of 1, 16, 32 and 93 bits, across word boundaries.
shifts = []
for a, n in [(0x80000001, 1), (rnd(4), 16), (rnd(7), 32), (rnd(3), 93), (rnd(20), 1),
             ((1 << 255) | 3, 16), (rnd(11), 93), (0x7FFFFFFF, 32)]:
    shifts.append(row(a, b_len=n, result=a << n))

# Word addition/subtraction: a + w = c; c - w = a.
addsub_words = []
for a, w in [(0xFFFFFFFF, 0x01), ((1 << 96) - 3, 0xFFFFFFFF), (rnd(17), 0x12345678), (0x02, 0xFFFFFFFE)]:
    addsub_words.append(row(a, word=w, result=a + w))

# Word multiplication.
muldiv_words = []
for a, w in [(0xFFFFFFFF, 0xFFFFFFFF), (rnd(13), 0x10001), (rnd(32), 0x80000000), (0x03, 0x55555555)]:
    muldiv_words.append(row(a, word=w, result=a * w))

# Word remainders, against the expected word.
mod_words = []
for i in range(16):
    a = rnd(1 + (i * 31) // 15)
    w = [0x03, 0x07, 0x10001, 0xFFFFFFFF, 0x80000000, 0xFFFFFFFB, 0x1000, 0x02][i % 8] if i < 8 else rng.getrandbits(32) | 1
    if a < 2:
        a += 2
    mod_words.append(row(a, word=w, expected=a % w))

# Squaring: top words at most 0xFFFF (short result) and above.
sqr = []
for a in [0x02, 0xFFFF, 0x10000, 0xFFFFFFFF, rnd(8), rnd(15), (1 << 256) - 1, rnd(21), 0x1FFFF]:
    sqr.append(row(a, result=a * a))


# Division: quotients and remainders of at least 2, with and without correction steps of the
# estimated quotient digit (Knuth's algorithm D, as our division runs it).
def knuth_events(a, d):
    s = (32 - d.bit_length() % 32) % 32
    u = words_of(a << s)
    v = words_of(d << s)
    n = len(v)
    m = len(u) - n
    u.append(0)
    corrections = addbacks = 0
    for j in range(m, -1, -1):
        num = (u[j + n] << 32) | u[j + n - 1]
        qhat, rhat = divmod(num, v[n - 1])
        for _ in range(2):
            if qhat > 0xFFFFFFFF or (n >= 2 and qhat * v[n - 2] > ((rhat << 32) | u[j + n - 2])):
                qhat -= 1
                corrections += 1
                rhat += v[n - 1]
                if rhat <= 0xFFFFFFFF:
                    continue
            break
        seg = sum(u[j + i] << (32 * i) for i in range(n + 1))
        seg -= qhat * sum(v[i] << (32 * i) for i in range(n))
        if seg < 0:
            seg += sum(v[i] << (32 * i) for i in range(n))
            addbacks += 1
        for i in range(n + 1):
            u[j + i] = (seg >> (32 * i)) & 0xFFFFFFFF
    return corrections, addbacks


div = []
wanted = [(0, 0)] * 5 + [(1, 0)] * 5 + [(1, 1)] * 2 + [(0, 1)] * 2
found = {k: [] for k in set(wanted)}
need = {k: wanted.count(k) for k in set(wanted)}
tries = 0
while any(len(found[k]) < need[k] for k in need) and tries < 2000000:
    tries += 1
    if tries % 2 == 0:
        dl = rng.choice([4, 5, 8, 9, 12, 16])
        al = rng.randint(dl + 1, 32)
        d = rnd(dl)
        # Divisors with a second word near the top make corrections likely.
        if rng.random() < 0.5 and dl >= 8:
            d = (d | (0xFFFF << (8 * dl - 48))) & ~(1 << (8 * dl - 2))
        a = rnd(al)
    else:
        # Add-back steps need words at the edges (all ones, top bit, tiny): build from those.
        edge = [0, 1, 2, 3, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE]
        dn = rng.randint(2, 4)
        an = rng.randint(dn + 1, 8)
        d = sum(rng.choice(edge) << (32 * i) for i in range(dn))
        a = sum(rng.choice(edge) << (32 * i) for i in range(an))
        if d.bit_length() <= 32 * (dn - 1) or a.bit_length() > 256:
            continue
    q, r = divmod(a, d)
    if q < 2 or r < 2:
        continue
    c, b = knuth_events(a, d)
    key = (min(c, 1), min(b, 1))
    if key in found and len(found[key]) < need[key]:
        found[key].append((a, d, q, r))
assert all(len(found[k]) == need[k] for k in need), {k: len(v) for k, v in found.items()}
for k in [(0, 0), (1, 0), (1, 1), (0, 1)]:
    for a, d, q, r in found[k]:
        div.append(row(a, d, result=q, second=r))

# Montgomery products: odd moduli of 1 to 13 bytes, a and b below the modulus.
mont = []
for mbytes in [1, 3, 4, 5, 8, 13]:
    while True:
        m = rnd(mbytes) | 1
        a = rng.randrange(2, m)
        b = rng.randrange(2, m)
        if (a * b) % m >= 2:
            break
    mont.append(row(a, b, result=(a * b) % m, second=m))

print("""// Self-test vectors of the big-number module, made by selftest_vectors/make_vectors.py with
// python's integers. Do not edit: run the script again.
#pragma once

#include <iterator>

#include "bignum/bn_selftest.h"

namespace qv {
""")
TABLES = [("cmpSelftestValues", cmp_rows, 7), ("addsubSelftestValues", addsub, 13),
          ("shiftSelftestValues", shifts, 8), ("addsubWordsSelftestValues", addsub_words, 4),
          ("muldivWordsSelftestValues", muldiv_words, 4), ("modWordsSelftestValues", mod_words, 16),
          ("sqrSelftestValues", sqr, 9), ("divSelftestValues", div, 14),
          ("montModMulSelftestValues", mont, 6)]
for name, rows, count in TABLES:
    print(table(name, rows, count))
    print()
print("}  // namespace qv")
