#!/usr/bin/python3
"""Writes COUNT certificates under OUTDIR as cert_<i>.der, all issued by one RSA-2048 key, each
with its own common name, serial, email and a random subjectKeyIdentifier, so that every ID
column differs. Usage: dbms_make_certs.py OUTDIR COUNT [PREFIX]"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

outdir, count = sys.argv[1], int(sys.argv[2])
prefix = sys.argv[3] if len(sys.argv) > 3 else "Writer"
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
issuer = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quilvane Bulk"),
                    x509.NameAttribute(NameOID.COMMON_NAME, "Bulk Issuer")])
now = datetime.datetime(2026, 1, 1)
public = key.public_key()
for i in range(count):
    subject = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quilvane Bulk"),
                         x509.NameAttribute(NameOID.COMMON_NAME, "%s %d" % (prefix, i))])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
            .public_key(public).serial_number(1000 + i)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1460))
            .add_extension(x509.SubjectKeyIdentifier(os.urandom(20)), critical=False)
            .add_extension(x509.SubjectAlternativeName(
                [x509.RFC822Name("user%d@example.com" % i)]), critical=False)
            .sign(key, hashes.SHA256()))
    with open(os.path.join(outdir, "cert_%d.der" % i), "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.DER))
