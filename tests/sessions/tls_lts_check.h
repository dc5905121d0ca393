// An independent reading of a captured TLS-LTS handshake, by python3 with hashlib and
// python3-cryptography: the hello extensions, the server's key exchange in its LTS form (p, q, g)
// signed over SHA-256(ClientHello || ServerHello) || parameters rather than over the nonces, and
// the 32-byte Finished values decrypted from the encrypt-then-MAC records with the master secret.
// It prints "ok <what>" or "bad <what>" per check and "done" at the end.
#pragma once

namespace tlstest {

// Python source held as a raw string, run with a directory holding c2s, s2c and master, then the
// certificate's path; any third argument leaves master unread and skips the Finished checks. An
// exception, such as ske[0] on a resumed handshake without a key exchange, ends the script before
// "done", so callers must look for that word as well as for "bad ". The signed parameters span
// four length-prefixed values, the public value after p, q and g included. Each Finished is its
// side's first record after ChangeCipherSpec, so its MAC header starts with sequence number zero.
// Suite 0x0067 takes 2 * (32 + 16 + 16) = 128 key block bytes.
inline constexpr const char* kLtsChecker = R"PY(
import sys, hashlib, hmac
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

d = sys.argv[1]
c2s = open(d + '/c2s', 'rb').read()
s2c = open(d + '/s2c', 'rb').read()
cert = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
master = bytes.fromhex(open(d + '/master').read().strip()) if len(sys.argv) < 4 else None

def check(what, good):
    print(('ok ' if good else 'bad ') + what)

def u16(b, i): return int.from_bytes(b[i:i + 2], 'big')

def records(data):
    out, i = [], 0
    while i + 5 <= len(data):
        n = u16(data, i + 3)
        out.append((data[i], data[i + 5:i + 5 + n]))
        i += 5 + n
    return out

# Handshake messages before the ChangeCipherSpec, and the records after it.
def split(recs):
    buf, after, seen = b'', [], False
    for t, body in recs:
        if seen: after.append((t, body))
        elif t == 20: seen = True
        elif t == 22: buf += body
    msgs, i = [], 0
    while i + 4 <= len(buf):
        n = int.from_bytes(buf[i + 1:i + 4], 'big')
        msgs.append(buf[i:i + 4 + n])
        i += 4 + n
    return msgs, after

def extensions(hello, client):
    p = 4 + 2 + 32
    p += 1 + hello[p]
    if client:
        p += 2 + u16(hello, p)
        p += 1 + hello[p]
    else:
        p += 3
    found, end = {}, p + 2 + u16(hello, p)
    p += 2
    while p < end:
        found[u16(hello, p)] = hello[p + 4:p + 4 + u16(hello, p + 2)]
        p += 4 + u16(hello, p + 2)
    return found

def prf(secret, label, seed, n):
    seed = label + seed
    a, out = seed, b''
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]

cmsgs, cafter = split(records(c2s))
smsgs, safter = split(records(s2c))
ch, sh = cmsgs[0], smsgs[0]
cext, sext = extensions(ch, True), extensions(sh, False)
check('client offers LTS', cext.get(26) == b'')
check('server answers LTS', sext.get(26) == b'')
check('server answers EMS and ETM', sext.get(22) == b'' and sext.get(23) == b'')
crandom, srandom = ch[6:38], sh[6:38]
suite = u16(sh, 4 + 2 + 32 + 1 + sh[38])

ske = [m for m in smsgs if m[0] == 12]
check('one server key exchange', len(ske) == 1)
body, p, values = ske[0][4:], 0, []
for _ in range(4):
    values.append(body[p + 2:p + 2 + u16(body, p)])
    p += 2 + u16(body, p)
params = body[:p]
prime, q, g = (int.from_bytes(v, 'big') for v in values[:3])
check('parameters are p, q, g with q = (p - 1) / 2', q == (prime - 1) // 2 and pow(g, q, prime) == 1)
check('TLS 1.2 signature with SHA-256 and RSA', body[p:p + 2] == b'\x04\x01')
signature = body[p + 4:p + 4 + u16(body, p + 2)]
key = cert.public_key()
def verifies(data):
    try:
        key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        return True
    except InvalidSignature:
        return False
hello_hash = hashlib.sha256(ch + sh).digest()
check('signature over the hello hash and parameters', verifies(hello_hash + params))
check('not over the nonces', not verifies(crandom + srandom + params))

if master is not None:
    sizes = {0x0067: (16, 32), 0x006B: (32, 32), 0x0033: (16, 20), 0x0039: (32, 20)}
    check('a DHE-RSA suite', suite in sizes)
    keyLength, macLength = sizes.get(suite, (16, 32))
    macHash = hashlib.sha256 if macLength == 32 else hashlib.sha1
    block = prf(master, b'key expansion', srandom + crandom, 2 * (macLength + keyLength + 16))
    cmac, smac = block[:macLength], block[macLength:2 * macLength]
    ckey = block[2 * macLength:2 * macLength + keyLength]
    skey = block[2 * macLength + keyLength:2 * macLength + 2 * keyLength]
    def finished(record, mac, enc):
        t, rec = record
        iv, ct, tag = rec[:16], rec[16:-macLength], rec[-macLength:]
        header = bytes(8) + bytes([t, 3, 3]) + len(iv + ct).to_bytes(2, 'big')
        macOK = hmac.compare_digest(hmac.new(mac, header + iv + ct, macHash).digest(), tag)
        dec = Cipher(algorithms.AES(enc), modes.CBC(iv)).decryptor()
        plain = dec.update(ct) + dec.finalize()
        return macOK, plain[:len(plain) - plain[-1] - 1]
    transcript = ch + b''.join(smsgs) + b''.join(cmsgs[1:])
    macOK, clientFinished = finished(cafter[0], cmac, ckey)
    check('client Finished MAC after encryption', macOK)
    check('client Finished is 32 bytes over the transcript', clientFinished ==
          b'\x14\x00\x00\x20' + prf(master, b'client finished', hashlib.sha256(transcript).digest(), 32))
    macOK, serverFinished = finished(safter[0], smac, skey)
    check('server Finished MAC after encryption', macOK)
    check('server Finished is 32 bytes over the transcript', serverFinished ==
          b'\x14\x00\x00\x20' + prf(master, b'server finished',
                                    hashlib.sha256(transcript + clientFinished).digest(), 32))
print('done')
)PY";

}  // namespace tlstest
