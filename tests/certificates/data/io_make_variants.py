"""Edge-case variants of openssl-made objects for the import tests, written into the directory
given. Signatures are left as they are: import reads them without checking."""
import datetime
import os
import sys

from asn1crypto import core, crl, csr, x509

out = sys.argv[1]


def load(name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    elif n < 0x10000:
        length = bytes([0x82, n >> 8, n & 0xFF])
    else:
        length = bytes([0x83, n >> 16, (n >> 8) & 0xFF, n & 0xFF])
    return bytes([tag]) + length + content


def cert_with(change):
    cert = x509.Certificate.load(load("v3.der"))
    tbs = cert["tbs_certificate"]
    change(tbs)
    return x509.Certificate({"tbs_certificate": tbs, "signature_algorithm": cert["signature_algorithm"],
                             "signature_value": cert["signature_value"]}).dump(force=True)




def set_serial(value):
    def change(tbs):
        tbs["serial_number"] = value
    return change


save("cert_version3.der", cert_with(lambda tbs: tbs.__setitem__("version", x509.Version(3))))
save("cert_serial_zero.der", cert_with(set_serial(0)))
save("cert_serial_minus1.der", cert_with(set_serial(-1)))
save("cert_serial_255.der", cert_with(set_serial(255)))
save("cert_serial_64.der", cert_with(set_serial(1 << (8 * 64 - 2))))
save("cert_serial_65.der", cert_with(set_serial(1 << (8 * 65 - 2))))

# INTEGER with no content bytes at all as the serial.
v1 = load("v1.der")
v1cert = x509.Certificate.load(v1)
tbs = v1cert["tbs_certificate"]
serial_der = tbs["serial_number"].dump()
tbs_der = tbs.dump()
empty_tbs = tlv(0x30, tbs.contents.replace(serial_der, b"\x02\x00", 1))
body = empty_tbs + v1cert["signature_algorithm"].dump() + v1cert["signature_value"].dump()
save("cert_serial_empty.der", tlv(0x30, body))

# A CRL whose thisUpdate is a GeneralizedTime.
crl_obj = crl.CertificateList.load(load("crl.der"))
tbs_list = crl_obj["tbs_cert_list"]
tbs_list["this_update"] = x509.Time({"general_time": datetime.datetime(2026, 12, 1, tzinfo=datetime.timezone.utc)})
save("crl_gentime.der", crl.CertificateList({"tbs_cert_list": tbs_list,
                                            "signature_algorithm": crl_obj["signature_algorithm"],
                                            "signature": crl_obj["signature"]}).dump(force=True))

# A PKCS #10 request of version 1, and one whose outer hash differs from nothing inside.
req = csr.CertificationRequest.load(load("csr.der"))
info = req["certification_request_info"]
info["version"] = csr.Version(1)
save("csr_version1.der", csr.CertificationRequest({"certification_request_info": info,
                                                  "signature_algorithm": req["signature_algorithm"],
                                                  "signature": req["signature"]}).dump(force=True))
req = csr.CertificationRequest.load(load("csr.der"))
alg = req["signature_algorithm"]
alg["algorithm"] = "sha1_rsa"
save("csr_sha1_outer.der", csr.CertificationRequest({"certification_request_info": req["certification_request_info"],
                                                    "signature_algorithm": alg,
                                                    "signature": req["signature"]}).dump(force=True))

# CRMF: a CertTemplate with nine junk fields before its key, and a raVerified proof.
msg = core.Sequence.load(load("crmf.der"))
cert_request = core.Sequence.load(msg[0].dump())
req_id = cert_request[0].dump()
template = core.Sequence.load(cert_request[1].dump())
fields = [template[i].dump() for i in range(len(template))]
key_field = [f for f in fields if f[0] == 0xA6][0]
rest = b"".join(cert_request[i].dump() for i in range(2, len(cert_request)))
popo = b"".join(msg[i].dump() for i in range(1, len(msg)))
junk = b"\x80\x01\x02" * 9
save("crmf_junk9.der", tlv(0x30, tlv(0x30, req_id + tlv(0x30, junk + key_field) + rest) + popo))
junk7 = b"\x80\x01\x02" * 7
save("crmf_junk7.der", tlv(0x30, tlv(0x30, req_id + tlv(0x30, junk7 + key_field) + rest) + popo))
save("crmf_raverified.der", tlv(0x30, msg[0].dump() + b"\x80\x00"))
save("crmf_notimes.der", tlv(0x30, tlv(0x30, req_id + tlv(0x30, key_field) + rest) + popo))

# A CRL of 10,000 entries, beyond the 16 KB of a short object.
base = crl.CertificateList.load(load("crl.der"))
tbs_list = base["tbs_cert_list"]
when = x509.Time({"utc_time": datetime.datetime(2026, 11, 1, tzinfo=datetime.timezone.utc)})
# Serials of 16 bytes, as CAs issue them.
entries = [crl.RevokedCertificate({"user_certificate": (1 << 120) + i, "revocation_date": when})
           for i in range(10000)]
tbs_list["revoked_certificates"] = crl.RevokedCertificates(entries)
save("crl_10000.der", crl.CertificateList({"tbs_cert_list": tbs_list,
                                          "signature_algorithm": base["signature_algorithm"],
                                          "signature": base["signature"]}).dump(force=True))
