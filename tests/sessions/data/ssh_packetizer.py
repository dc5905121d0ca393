"""An independent SSH packet reader and writer for the packet tests: paramiko's Packetizer.

usage: ssh_packetizer.py PORT read|write CIPHER MAC KEYHEX IVHEX MACKEYHEX SIZE...
CIPHER is aes128-cbc, aes256-cbc or 3des-cbc, MAC hmac-sha2-256 or hmac-sha1. Three plaintext
type 5 packets go first in either direction, then one protected packet of each SIZE (payload bytes with
the type byte). "write" sends type 5 packets whose data bytes are (i * 7) & 255; "read" prints
"TYPE LENGTH SHA256" for each packet read, then the wire length of each.
"""
import hashlib
import socket
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from paramiko.message import Message
from paramiko.packet import Packetizer


def main():
    port, mode, cipher, mac = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    key, iv, mac_key = (bytes.fromhex(x) for x in sys.argv[5:8])
    sizes = [int(x) for x in sys.argv[8:]]
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    packetizer = Packetizer(sock)
    is_aes = cipher.startswith("aes")
    block_size = 16 if is_aes else 8
    mac_engine, mac_size = (hashlib.sha256, 32) if mac == "hmac-sha2-256" else (hashlib.sha1, 20)

    def engine(encrypt):
        algorithm = algorithms.AES(key) if is_aes else algorithms.TripleDES(key)
        c = Cipher(algorithm, modes.CBC(iv))
        return c.encryptor() if encrypt else c.decryptor()

    if mode == "write":
        for i in range(3):
            m = Message()
            m.add_byte(b"\x05")
            m.add_string(b"plaintext %d" % i)
            packetizer.send_message(m)
        packetizer.set_outbound_cipher(engine(True), block_size, mac_engine, mac_size, mac_key)
        for n in sizes:
            m = Message()
            m.add_byte(b"\x05")
            m.add_bytes(bytes((i * 7) & 255 for i in range(n - 1)))
            packetizer.send_message(m)
        sock.settimeout(20)
        try:
            sock.recv(1)
        except OSError:
            pass
        return
    for i in range(3):
        packetizer.read_message()
    packetizer.set_inbound_cipher(engine(False), block_size, mac_engine, mac_size, mac_key)
    for _ in sizes:
        ptype, m = packetizer.read_message()
        data = m.get_remainder()
        print(ptype, len(data) + 1, hashlib.sha256(data).hexdigest(), flush=True)


if __name__ == "__main__":
    main()
