#!/usr/bin/python3
"""SignerInfo helpers for the CMS signature tests, on asn1crypto and cryptography.

  signerinfo MSG.der OUT.der             the first SignerInfo of a SignedData message
  wrap SI.der CERT.der OUT.der           a detached SignedData around one SignerInfo
  describe SI.der                        signed attribute types in order, whether that is DER
                                         order, the first ESSCertIDv2 hash, the capability OIDs
  resign SI.der KEY.pem OP OUT.der       changes the signed attributes and signs them again:
                                         OP drop:<attribute name> or esscert:<CERT.der>
"""
import hashlib
import sys

from asn1crypto import cms, core, tsp, x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}


SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"


def named(attribute):
    """The attribute's name, or its dotted OID where asn1crypto has no name for it."""
    oid = attribute["type"]
    return "signing_certificate_v2" if oid.dotted == SIGNING_CERTIFICATE_V2 else oid.native


def signing_certificate(attribute):
    return tsp.SigningCertificateV2.load(attribute["values"][0].dump())


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def signerinfo(message, out):
    info = cms.ContentInfo.load(read(message))
    write(out, info["content"]["signer_infos"][0].dump())


def wrap(si_path, cert_path, out):
    si = cms.SignerInfo.load(read(si_path))
    cert = x509.Certificate.load(read(cert_path))
    signed = cms.SignedData({
        "version": "v1",
        "digest_algorithms": [si["digest_algorithm"]],
        "encap_content_info": {"content_type": "data"},
        "certificates": [cert],
        "signer_infos": [si],
    })
    write(out, cms.ContentInfo({"content_type": "signed_data", "content": signed}).dump())


def describe(si_path):
    si = cms.SignerInfo.load(read(si_path))
    attrs = si["signed_attrs"]
    print(" ".join(named(a) for a in attrs))
    encodings = [a.dump() for a in attrs]
    print("der-order", "yes" if encodings == sorted(encodings) else "no")
    for a in attrs:
        name = named(a)
        if name == "signing_certificate_v2":
            print("esscert", signing_certificate(a)["certs"][0]["cert_hash"].native.hex())
        elif name == "smime_capabilities":
            print("caps", " ".join(c["capability_id"].dotted for c in a["values"][0]))


def resign(si_path, key_path, op, out):
    si = cms.SignerInfo.load(read(si_path))
    attrs = [a for a in si["signed_attrs"]]
    if op.startswith("drop:"):
        attrs = [a for a in attrs if named(a) != op[5:]]
    elif op.startswith("esscert:"):
        digest = hashlib.sha256(read(op[8:])).digest()
        for i, a in enumerate(attrs):
            if named(a) == "signing_certificate_v2":
                value = signing_certificate(a)
                value["certs"][0]["cert_hash"] = core.OctetString(digest)
                values = tlv(0x31, value.dump(force=True))
                attrs[i] = cms.CMSAttribute.load(tlv(0x30, a["type"].dump() + values))
    else:
        raise SystemExit("unknown operation " + op)
    signed = cms.CMSAttributes(attrs)
    key = serialization.load_pem_private_key(read(key_path), None)
    algorithm = HASHES[si["digest_algorithm"]["algorithm"].native]()
    if isinstance(key, rsa.RSAPrivateKey):
        value = key.sign(signed.dump(force=True), padding.PKCS1v15(), algorithm)
    else:
        value = key.sign(signed.dump(force=True), algorithm)
    si["signed_attrs"] = signed
    si["signature"] = core.OctetString(value)
    write(out, si.dump(force=True))


def main(argv):
    commands = {"signerinfo": signerinfo, "wrap": wrap, "describe": describe, "resign": resign}
    if len(argv) < 2 or argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[argv[1]](*argv[2:])


if __name__ == "__main__":
    main(sys.argv)
