"""paramiko and asyncssh as SSH peers for one connection on 127.0.0.1.

usage: ssh_peer.py paramiko|asyncssh server|client PORT
A server listens on PORT with a fresh RSA host key and ends after one connection; a client
connects to PORT and gives up when the handshake fails. Either side ends within 20 seconds.
"""
import socket
import sys
import threading


def paramiko_peer(role, port):
    import paramiko

    if role == "server":
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(20)
        conn, _ = listener.accept()
        transport = paramiko.Transport(conn)
        transport.add_server_key(paramiko.RSAKey.generate(2048))
        try:
            transport.start_server(event=threading.Event(), server=paramiko.ServerInterface())
            transport.join(20)
        except Exception:
            pass
        transport.close()
    else:
        sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        transport = paramiko.Transport(sock)
        try:
            transport.start_client(timeout=20)
        except Exception:
            pass
        transport.close()


def asyncssh_peer(role, port):
    import asyncio
    import asyncssh

    async def run():
        if role == "server":
            key = asyncssh.generate_private_key("ssh-rsa")
            done = asyncio.get_running_loop().create_future()

            class Server(asyncssh.SSHServer):
                def connection_lost(self, exc):
                    if not done.done():
                        done.set_result(None)

            server = await asyncssh.listen("127.0.0.1", port, server_host_keys=[key],
                                           server_factory=Server)
            try:
                await asyncio.wait_for(done, 20)
            except asyncio.TimeoutError:
                pass
            server.close()
        else:
            try:
                conn = await asyncio.wait_for(
                    asyncssh.connect("127.0.0.1", port, known_hosts=None, username="user"), 20)
                conn.close()
            except Exception:
                pass

    asyncio.run(run())


if __name__ == "__main__":
    peers = {"paramiko": paramiko_peer, "asyncssh": asyncssh_peer}
    peers[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
