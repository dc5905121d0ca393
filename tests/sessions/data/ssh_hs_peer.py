"""paramiko and asyncssh peers for the SSH session tests, one connection each on 127.0.0.1.

usage: ssh_hs_peer.py SCENARIO PORT HOSTKEY [ARG]
Servers load the RSA host key HOSTKEY (PEM), listen on PORT and serve one connection; clients
connect to PORT. Every peer gives up after 60 seconds. What a scenario reports goes to stdout.
"""
import hashlib
import socket
import sys
import threading

TIMEOUT = 60


def listen(port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(TIMEOUT)
    conn, _ = listener.accept()
    conn.settimeout(TIMEOUT)
    return conn


def read_exactly(chan, count):
    data = bytearray()
    while len(data) < count:
        chunk = chan.recv(min(1 << 20, count - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def paramiko_server(scenario, port, hostkey, arg):
    import paramiko

    class Server(paramiko.ServerInterface):
        def __init__(self):
            self.password_done = False

        def get_allowed_auths(self, username):
            if scenario == "partial":
                return "publickey" if self.password_done else "password"
            if scenario.startswith("kbd"):
                return "keyboard-interactive"
            return "password"

        def check_auth_password(self, username, password):
            if password != "secret" or scenario.startswith("kbd"):
                return paramiko.AUTH_FAILED
            if scenario == "partial":
                self.password_done = True
                return paramiko.AUTH_PARTIALLY_SUCCESSFUL
            return paramiko.AUTH_SUCCESSFUL

        def check_auth_publickey(self, username, key):
            if scenario == "partial" and self.password_done:
                print("key", key.get_name(), flush=True)
                return paramiko.AUTH_SUCCESSFUL
            return paramiko.AUTH_FAILED

        def check_auth_interactive(self, username, submethods):
            query = paramiko.InteractiveQuery("", "")
            if scenario == "kbd-otp":
                query.add_prompt("Verification code:", False)
            else:
                query.add_prompt("Password: ", False)
                query.add_prompt("Password again: ", False)
            return query

        def check_auth_interactive_response(self, responses):
            print("responses", ",".join(responses), flush=True)
            ok = len(responses) == 2 and all(r == "secret" for r in responses)
            return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

        def check_channel_request(self, kind, chanid):
            return paramiko.OPEN_SUCCEEDED

        def check_channel_shell_request(self, channel):
            return True

        def check_channel_pty_request(self, *args):
            return True

    conn = listen(port)
    transport = paramiko.Transport(conn)
    if scenario == "download":
        transport.local_version = "SSH-2.0-2.4 x"
    if scenario.startswith("bare-dsa"):
        # An old server's DSA signature: the bare value, without the blob and its name.
        named_sign = paramiko.DSSKey.sign_ssh_data

        def bare_sign(key, data, algorithm=None):
            blob = paramiko.Message(named_sign(key, data, algorithm).asbytes())
            blob.get_text()
            return blob.get_binary()

        paramiko.DSSKey.sign_ssh_data = bare_sign
        transport.add_server_key(paramiko.DSSKey.from_private_key_file(hostkey))
    else:
        transport.add_server_key(paramiko.RSAKey.from_private_key_file(hostkey))
    if scenario == "bare-dsa-old":
        # The same server identifying as that old version, with its 16-byte MAC keys.
        transport.local_version = "SSH-2.0-2.1.0 x"
        compute_key = transport._compute_key
        transport._compute_key = lambda letter, size: compute_key(
            letter, 16 if letter in ("E", "F") else size)
    transport.load_server_moduli()
    try:
        transport.start_server(event=threading.Event(), server=Server())
        chan = transport.accept(TIMEOUT)
        if chan is None:
            print("no channel", flush=True)
            return
        if scenario == "download":
            block = bytes(range(256)) * 4096
            for _ in range(int(arg) // len(block)):
                chan.sendall(block)
        else:
            chan.sendall(b"served\n")
        chan.close()
        transport.join(5)
    except Exception as error:
        print("error", error, flush=True)
    finally:
        transport.close()


def paramiko_client(scenario, port, hostkey, arg):
    import paramiko

    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    transport = paramiko.Transport(sock)
    if scenario == "paramiko-client-24":
        transport.local_version = "SSH-2.0-2.4 x"
    try:
        transport.start_client(timeout=TIMEOUT)
        transport.auth_password("alice", arg or "secret")
        chan = transport.open_session(timeout=TIMEOUT)
        chan.invoke_shell()
        chan.sendall(b"hello from paramiko\n")
        data = bytearray()
        while True:
            chunk = chan.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        print("got", len(data), hashlib.sha256(bytes(data)).hexdigest(), flush=True)
    except Exception as error:
        print("error", type(error).__name__, error, flush=True)
    finally:
        transport.close()


def asyncssh_server(scenario, port, hostkey, arg):
    import asyncio
    import logging
    import asyncssh

    logging.basicConfig(stream=sys.stderr, level=logging.INFO)

    async def run():
        done = asyncio.get_running_loop().create_future()

        class Server(asyncssh.SSHServer):
            def begin_auth(self, username):
                return True

            def password_auth_supported(self):
                return True

            def validate_password(self, username, password):
                return password == "secret"

            def connection_lost(self, exc):
                if not done.done():
                    done.set_result(None)

        async def handle(process):
            data = await process.stdin.readexactly(int(arg))
            process.stdout.write((hashlib.sha256(data).hexdigest() + "\n").encode())
            process.exit(0)

        server = await asyncssh.listen(
            "127.0.0.1", port, server_host_keys=[hostkey], server_factory=Server,
            process_factory=handle, encoding=None, window=65536, max_pktsize=4096, allow_pty=False,
            kex_algs=["diffie-hellman-group14-sha256"], encryption_algs=["aes128-cbc"],
            mac_algs=["hmac-sha2-256"])
        try:
            await asyncio.wait_for(done, TIMEOUT)
        finally:
            server.close()

    try:
        asyncio.run(run())
    except Exception as error:
        print("error", type(error).__name__, error, flush=True)


def main():
    scenario, port, hostkey = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    if scenario.startswith("paramiko-client"):
        paramiko_client(scenario, port, hostkey, arg)
    elif scenario == "asyncssh-window":
        asyncssh_server(scenario, port, hostkey, arg)
    else:
        paramiko_server(scenario, port, hostkey, arg)


if __name__ == "__main__":
    main()
