#!/usr/bin/python3
"""Splits a DER CMS EnvelopedData into the parts a de-envelope's content list is made from.

Prints one line per part, "name hex": each RecipientInfo as "recipient", the content
encryption AlgorithmIdentifier as "algorithm" and the encrypted content as "content".
"""
import sys

from asn1crypto import cms


def main():
    with open(sys.argv[1], "rb") as f:
        info = cms.ContentInfo.load(f.read())
    enveloped = info["content"]
    for recipient in enveloped["recipient_infos"]:
        print("recipient", recipient.chosen.dump(force=True).hex()
              if recipient.name == "ktri" else recipient.dump(force=True).hex())
    content = enveloped["encrypted_content_info"]
    print("algorithm", content["content_encryption_algorithm"].dump(force=True).hex())
    print("content", content["encrypted_content"].native.hex())


if __name__ == "__main__":
    main()
