#!/usr/bin/env python3
# Seeds of the signature-record fuzz target: one byte naming the record type (1..8; 9 the
# one-pass packet), then the record. From the gpg and openssl fixtures beside this script, and
# hand-made SSH, SSL, TLS 1.2, raw and own records.
import os, struct
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "..", "sig_record_corpus")

def tlv(tag, content):
    n = len(content)
    if n < 128: head = bytes([tag, n])
    elif n < 256: head = bytes([tag, 0x81, n])
    else: head = bytes([tag, 0x82]) + struct.pack(">H", n)
    return head + content

def children(der, off):
    tag, l = der[off], der[off + 1]; h = 2
    if l & 0x80:
        c = l & 0x7F; l = int.from_bytes(der[off + 2:off + 2 + c], "big"); h += c
    return off, h, l

def kids(der, off):
    o, h, l = children(der, off); at = o + h; res = []
    while at < o + h + l:
        res.append(at); c = children(der, at); at = c[0] + c[1] + c[2]
    return res

def signer_info(der):
    content = kids(der, 0)[1]; sd = kids(der, content)[0]; sis = kids(der, sd)[-1]
    si = kids(der, sis)[0]; o, h, l = children(der, si)
    return der[o:o + h + l]

def pgp_packets(data):
    at = 0
    while at < len(data):
        ctb = data[at]
        if ctb & 0x40: l = data[at + 1]; h = 2
        else:
            c = 1 << (ctb & 3); l = int.from_bytes(data[at + 1:at + 1 + c], "big"); h = 1 + c
        yield data[at:at + h + l]; at += h + l

sig = bytes((0x9C + 7 * i) & 0xFF for i in range(256))
def read(name): return open(os.path.join(here, name), "rb").read()
seeds = {
    "raw": bytes([1]) + tlv(0x03, b"\0" + sig),
    "x509_sha256": bytes([2]) + bytes.fromhex("300d06092a864886f70d01010b0500") + tlv(0x03, b"\0" + sig),
    "cms_attrs": bytes([3]) + signer_info(read("sig_cms_attrs.der")),
    "cms_noattr": bytes([3]) + signer_info(read("sig_cms_noattr.der")),
    "own": bytes([4]) + tlv(0x30, bytes([2, 1, 3]) + tlv(0x80, bytes(range(20))) +
                           bytes.fromhex("300d06096086480165030402020500") +
                           bytes.fromhex("300d06092a864886f70d0101010500") + tlv(0x04, sig)),
    "pgp_detached": bytes([5]) + read("sig_gpg_detached.sig"),
    "ssh_rsa_sha2": bytes([6]) + struct.pack(">I", 20 + 256) + struct.pack(">I", 12) +
                    b"rsa-sha2-256" + struct.pack(">I", 256) + sig,
    "ssh_dss": bytes([6]) + struct.pack(">I", 55) + struct.pack(">I", 7) + b"ssh-dss" +
               struct.pack(">I", 40) + sig[:40],
    "ssl": bytes([7]) + struct.pack(">H", 128) + sig[:128],
    "tls12_sha384": bytes([8, 5, 1]) + struct.pack(">H", 256) + sig,
}
packets = list(pgp_packets(read("sig_gpg_signed.gpg")))
seeds["pgp_onepass"] = bytes([9]) + packets[0]
seeds["pgp_signed"] = bytes([5]) + packets[2]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    open(os.path.join(out, name), "wb").write(data)
