#!/usr/bin/python3
"""PKCS #15 token files as asn1crypto types, taken from the PKCS #15 v1.1 ASN.1 module
(DEFINITIONS IMPLICIT TAGS), with the library's own data-object values and its legacy
certificate validity beside them.

  pkcs15_schema.py check FILE...    parse strictly, re-encode, and require the same bytes
  pkcs15_schema.py fixtures DIR     write reader fixtures in forms the writer never makes
  pkcs15_schema.py dump FILE        one line per object: kind, label, and its value in hex
"""
import hashlib
import os
import sys

from asn1crypto import core, keys, parser, x509


class CredentialIdentifier(core.Sequence):
    _fields = [("id_type", core.Integer), ("id_value", core.Any)]


class CredentialIdentifiers(core.SequenceOf):
    _child_spec = CredentialIdentifier


class CommonObjectAttributes(core.Sequence):
    _fields = [
        ("label", core.UTF8String, {"optional": True}),
        ("flags", core.BitString, {"optional": True}),
        ("auth_id", core.OctetString, {"optional": True}),
    ]


class CommonKeyAttributes(core.Sequence):
    _fields = [
        ("i_d", core.OctetString),
        ("usage", core.BitString),
        ("native", core.Boolean, {"default": True}),
        ("access_flags", core.BitString, {"optional": True}),
        ("key_reference", core.Integer, {"optional": True}),
        ("start_date", core.GeneralizedTime, {"optional": True}),
        ("end_date", core.GeneralizedTime, {"implicit": 0, "optional": True}),
    ]


class Name(core.SequenceOf):
    _child_spec = core.Any


class CommonPrivateKeyAttributes(core.Sequence):
    _fields = [
        ("name", Name, {"optional": True}),
        ("key_identifiers", CredentialIdentifiers, {"implicit": 0, "optional": True}),
    ]


# typeAttributes [1]: SEQUENCE { value ObjectValue }; the protected value is kept opaque.
class KeyTypeAttributes(core.Sequence):
    _fields = [("value", core.Any)]


class PrivateKeyObject(core.Sequence):
    _fields = [
        ("common_object_attributes", CommonObjectAttributes),
        ("class_attributes", CommonKeyAttributes),
        ("sub_class_attributes", CommonPrivateKeyAttributes, {"explicit": 0, "optional": True}),
        ("type_attributes", KeyTypeAttributes, {"explicit": 1}),
    ]


# RSAPublicKeyChoice ::= CHOICE { raw RSAPublicKey, spki [1] SubjectPublicKeyInfo }; the other
# algorithms store the SubjectPublicKeyInfo itself.
class PublicKeyValue(core.Choice):
    _alternatives = [("spki", keys.PublicKeyInfo, {"implicit": 1}),
                     ("plain_spki", keys.PublicKeyInfo)]


class PublicKeyTypeAttributes(core.Sequence):
    _fields = [("value", PublicKeyValue, {"explicit": 0}),
               ("modulus_length", core.Integer, {"optional": True})]


class PublicKeyObject(core.Sequence):
    _fields = [
        ("common_object_attributes", CommonObjectAttributes),
        ("class_attributes", CommonKeyAttributes),
        ("type_attributes", PublicKeyTypeAttributes, {"explicit": 1}),
    ]


class KeyChoice(core.Choice):
    # RSA SEQUENCE, ECC [0], DH and Elgamal [1], DSA [2].
    _alternatives = [
        ("rsa", PrivateKeyObject),
        ("ec", PrivateKeyObject, {"implicit": 0}),
        ("dh", PrivateKeyObject, {"implicit": 1}),
        ("dsa", PrivateKeyObject, {"implicit": 2}),
    ]


class PublicKeyChoice(core.Choice):
    _alternatives = [
        ("rsa", PublicKeyObject),
        ("ec", PublicKeyObject, {"implicit": 0}),
        ("dh", PublicKeyObject, {"implicit": 1}),
        ("dsa", PublicKeyObject, {"implicit": 2}),
    ]


class Validity(core.Sequence):
    _fields = [("not_before", core.Any), ("not_after", core.Any)]


class Usage(core.Sequence):
    _fields = [("key_usage", core.BitString, {"optional": True})]


class CommonCertificateAttributes(core.Sequence):
    _fields = [
        ("i_d", core.OctetString),
        ("authority", core.Boolean, {"default": False}),
        ("identifier", CredentialIdentifier, {"optional": True}),
        ("trusted_usage", Usage, {"implicit": 1, "optional": True}),
        ("identifiers", CredentialIdentifiers, {"implicit": 2, "optional": True}),
        ("implicit_trust", core.Boolean, {"implicit": 3, "default": False}),
        ("validity", Validity, {"implicit": 4, "optional": True}),
        # The library's legacy form after the extension marker.
        ("valid_from", core.GeneralizedTime, {"optional": True}),
        ("valid_to", core.GeneralizedTime, {"implicit": 4, "optional": True}),
    ]


class FakeCertificate(core.Sequence):
    """What the test fixtures hold in place of a certificate."""
    _fields = [("fill", core.Integer), ("body", core.OctetString)]


# The value is decoded by certificate_native(): asn1crypto's generic decoding of an untyped
# value can't take a real certificate, and the fixtures hold stand-ins.
class CertificateTypeAttributes(core.Sequence):
    _fields = [("value", core.Any, {"explicit": 0})]


def certificate_der(item):
    """The Certificate inside a certificate object, without its [0] wrapper."""
    return parser.parse(item["type_attributes"]["value"].dump())[4]


def certificate_native(item):
    item["common_object_attributes"].native
    item["class_attributes"].native
    encoding = certificate_der(item)
    try:
        return x509.Certificate.load(encoding, strict=True).native
    except ValueError:
        return FakeCertificate.load(encoding, strict=True).native


class CertificateObject(core.Sequence):
    _fields = [
        ("common_object_attributes", CommonObjectAttributes),
        ("class_attributes", CommonCertificateAttributes),
        ("type_attributes", CertificateTypeAttributes, {"explicit": 1}),
    ]


class CommonDataObjectAttributes(core.Sequence):
    _fields = [
        ("application_name", core.UTF8String, {"optional": True}),
        ("application_oid", core.ObjectIdentifier, {"optional": True}),
    ]


class OidDO(core.Sequence):
    _fields = [("id", core.ObjectIdentifier), ("value", core.Any)]


class DataObject(core.Sequence):
    _fields = [
        ("common_object_attributes", CommonObjectAttributes),
        ("class_attributes", CommonDataObjectAttributes),
        ("type_attributes", OidDO, {"explicit": 1}),
    ]


# dataObjects [7] PathOrObjects {DataType}, DataType choosing oidDO [1] DataObject {OidDO}.
class DataChoice(core.Choice):
    _alternatives = [("oid_do", DataObject, {"implicit": 1})]


def collection(child):
    class Objects(core.SequenceOf):
        _child_spec = child

    class PathOrObjects(core.Choice):
        _alternatives = [("objects", Objects, {"implicit": 0})]

    return PathOrObjects


class PKCS15Objects(core.Choice):
    _alternatives = [
        ("private_keys", collection(KeyChoice), {"explicit": 0}),
        ("public_keys", collection(PublicKeyChoice), {"explicit": 1}),
        ("trusted_public_keys", collection(PublicKeyChoice), {"explicit": 2}),
        ("secret_keys", collection(core.Any), {"explicit": 3}),
        ("certificates", collection(CertificateObject), {"explicit": 4}),
        ("trusted_certificates", collection(CertificateObject), {"explicit": 5}),
        ("useful_certificates", collection(CertificateObject), {"explicit": 6}),
        ("data_objects", collection(DataChoice), {"explicit": 7}),
    ]


class PKCS15ObjectList(core.SequenceOf):
    _child_spec = PKCS15Objects


class PKCS15Token(core.Sequence):
    _fields = [
        ("version", core.Integer),
        ("pkcs15_objects", PKCS15ObjectList),
    ]


class PKCS15File(core.Sequence):
    _fields = [("content_type", core.ObjectIdentifier), ("content", PKCS15Token, {"explicit": 0})]


PKCS15_OID = "1.2.840.113549.1.15.3.1"
DATA_ARC = "1.3.6.1.4.1.32473.4.1"


def check(path):
    data = open(path, "rb").read()
    parsed = PKCS15File.load(data, strict=True)
    if parsed["content_type"].dotted != PKCS15_OID:
        raise ValueError("not a PKCS #15 content type")
    token = parsed["content"]
    if token["version"].native != 0:
        raise ValueError("version")
    kinds = []
    for objects in token["pkcs15_objects"]:
        items = objects.chosen.chosen
        for item in items:
            if isinstance(item, CertificateObject):
                certificate_native(item)
            else:
                item.native  # decodes every typed field
        kinds.append("%s:%d" % (objects.name, len(items)))
    if parsed.dump(force=True) != data:
        raise ValueError("re-encoding differs")
    print("%s ok %s" % (os.path.basename(path), " ".join(kinds)))


def label_of(item):
    label = item["common_object_attributes"]["label"]
    return label.native if label.native is not None else ""


def dump(path):
    parsed = PKCS15File.load(open(path, "rb").read(), strict=True)
    for objects in parsed["content"]["pkcs15_objects"]:
        for item in objects.chosen.chosen:
            if objects.name == "private_keys":
                key = item.chosen
                value = key["type_attributes"]["value"]
                print("privkey %s %s" % (label_of(key), value.dump().hex()))
            elif objects.name == "public_keys":
                print("pubkey %s -" % label_of(item.chosen))
            elif objects.name == "certificates":
                attributes = item["class_attributes"]
                trusted = 1 if attributes["implicit_trust"].native else 0
                value = certificate_der(item)
                print("cert%d %s %s" % (trusted, label_of(item) or "-", value.hex()))
            else:
                print("%s - -" % objects.name)


def der(tag, content):
    length = len(content)
    if length < 0x80:
        head = bytes([length])
    elif length < 0x100:
        head = bytes([0x81, length])
    else:
        head = bytes([0x82, length >> 8, length & 0xFF])
    return bytes([tag]) + head + content


def seq(*parts):
    return der(0x30, b"".join(parts))


def octets(value):
    return der(0x04, value)


def utf8(text):
    return der(0x0C, text.encode())


def fake_certificate(fill, size=64):
    return seq(der(0x02, bytes([fill])), octets(bytes([fill]) * size))


def private_key(tag, label, key_id, identifiers=None, end_date=None):
    attributes = octets(key_id) + der(0x03, b"\x06\x40")
    if end_date is not None:
        attributes += der(0x80, end_date)
    subclass = b""
    if identifiers is not None:
        subclass = der(0xA0, seq(der(0xA0, identifiers)))
    value = der(0xA4, der(0x02, b"\x02") + octets(b"\x5a" * 24))
    return der(tag, seq(utf8(label)) + seq(attributes) + subclass + der(0xA1, seq(value)))


def certificate(label, key_id, trusted, cert, validity=b""):
    attributes = octets(key_id) + (b"\x83\x01\xff" if trusted else b"") + validity
    return seq(seq(utf8(label)), seq(attributes), der(0xA1, seq(der(0xA0, cert))))


def token_file(*collections):
    oid = core.ObjectIdentifier(PKCS15_OID).dump()
    return seq(oid, der(0xA0, seq(der(0x02, b"\x00"), seq(*collections))))


def coll(number, *objects):
    return der(0xA0 | number, der(0xA0, b"".join(objects)))


def fixtures(directory):
    id1, id2 = b"\x01" * 20, b"\x02" * 20
    cert1 = fake_certificate(0x11)
    # Certificate read before the key of the same iD; [4] UTCTime validity.
    utc = der(0xA4, der(0x17, b"250101000000Z") + der(0x17, b"350101000000Z"))
    files = {
        "cert_before_key.p15": token_file(
            coll(4, certificate("pair", id1, False, cert1, utc)),
            coll(0, private_key(0x30, "pair", id1, end_date=b"20300101000000Z"))),
    }
    # A key found through its issuerAndSerialNumber hash, given as a key identifier.
    issuer_and_serial = seq(seq(der(0x31, seq(der(0x06, b"\x55\x04\x03"), utf8("CA")))),
                            der(0x02, b"\x01\x23"))
    identifiers = seq(der(0x02, b"\x03"), octets(hashlib.sha1(issuer_and_serial).digest()))
    files["issuer_serial.p15"] = token_file(
        coll(0, private_key(0x30, "by issuer", id2, identifiers=identifiers)))
    # A [3] private key among ordinary ones, and a secret-key collection.
    secret = seq(seq(utf8("secret key")), seq(), der(0xA1, seq(octets(b"\x03" * 16))))
    files["unrecognised.p15"] = token_file(
        coll(0, private_key(0xA3, "odd", id1), private_key(0x30, "plain", id2)),
        coll(3, secret))
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as out:
            out.write(content)
    with open(os.path.join(directory, "issuer_serial.der"), "wb") as out:
        out.write(issuer_and_serial)


def main(argv):
    if len(argv) >= 3 and argv[1] == "check":
        status = 0
        for path in argv[2:]:
            try:
                check(path)
            except Exception as error:  # noqa: BLE001 - report every file
                print("%s FAILED %s" % (path, error))
                status = 1
        return status
    if len(argv) == 3 and argv[1] == "dump":
        dump(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "fixtures":
        fixtures(argv[2])
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
