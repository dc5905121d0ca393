#!/usr/bin/env python3
"""A recording relay between a TLS client and server on loopback.

Usage: tls_relay.py LISTEN_PORT SERVER_PORT OUT_DIR
Accepts one connection on 127.0.0.1:LISTEN_PORT, connects to 127.0.0.1:SERVER_PORT, forwards
both directions and writes what each side sent to OUT_DIR/c2s.bin and OUT_DIR/s2c.bin. Prints
"ready" once listening; ends when both sides have closed, or after 20 seconds.
"""
import os
import select
import socket
import sys
import time


def main():
    listen_port, server_port, out_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(1)
    print("ready", flush=True)
    listener.settimeout(20)
    client, _ = listener.accept()
    server = None
    for _ in range(100):  # the server may still be starting
        try:
            server = socket.create_connection(("127.0.0.1", server_port), timeout=20)
            break
        except OSError:
            time.sleep(0.05)
    if server is None:
        sys.exit("server never listened")
    recorded = {client: bytearray(), server: bytearray()}
    peer = {client: server, server: client}
    open_sides = {client, server}
    deadline = time.time() + 20
    while open_sides and time.time() < deadline:
        readable, _, _ = select.select(list(open_sides), [], [], 0.5)
        for side in readable:
            data = side.recv(65536)
            if not data:
                open_sides.discard(side)
                try:
                    peer[side].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            recorded[side] += data
            peer[side].sendall(data)
    with open(os.path.join(out_dir, "c2s.bin"), "wb") as out:
        out.write(recorded[client])
    with open(os.path.join(out_dir, "s2c.bin"), "wb") as out:
        out.write(recorded[server])


if __name__ == "__main__":
    main()
