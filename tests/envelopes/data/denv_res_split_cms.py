#!/usr/bin/python3
"""Splits a DER CMS message into the parts a de-envelope's content list is made from.

Prints one line per part, "name hex". EnvelopedData: each RecipientInfo as "recipient", the
content encryption AlgorithmIdentifier as "algorithm" and the encrypted content as "content".
SignedData: each SignerInfo as "signer".
"""
import sys

from asn1crypto import cms


def main():
    with open(sys.argv[1], "rb") as f:
        info = cms.ContentInfo.load(f.read())
    if info["content_type"].native == "signed_data":
        for signer in info["content"]["signer_infos"]:
            print("signer", signer.dump(force=True).hex())
        return
    enveloped = info["content"]
    for recipient in enveloped["recipient_infos"]:
        print("recipient", recipient.chosen.dump(force=True).hex()
              if recipient.name == "ktri" else recipient.dump(force=True).hex())
    content = enveloped["encrypted_content_info"]
    print("algorithm", content["content_encryption_algorithm"].dump(force=True).hex())
    print("content", content["encrypted_content"].native.hex())


if __name__ == "__main__":
    main()
