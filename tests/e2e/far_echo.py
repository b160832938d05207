"""An address-echo service that answers with the source address it sees.

Run in the far network namespace of ipv6_source_test.py: it listens with TLS on
the address and port given, keeps every connection open between requests (as
an echo behind a long keep-alive does), and writes one line per request to
standard output, "<connection number> <peer address>", for the test to read.
It ends when its standard input closes or after --lifetime seconds.
"""

import argparse
import socket
import ssl
import sys
import threading

_IDLE = 600  # seconds a kept connection may sit silent


def serve(conn, number, out, lock):
    peer = conn.getpeername()[0]
    data = b""
    try:
        conn.settimeout(_IDLE)
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk or len(data) > 65536:
                    return
                data += chunk
            _, _, data = data.partition(b"\r\n\r\n")
            with lock:
                out.write("%d %s\n" % (number, peer))
                out.flush()
            body = peer.encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d"
                         b"\r\nKeep-Alive: timeout=%d\r\n\r\n" % (len(body), _IDLE) + body)
    except (OSError, ssl.SSLError):
        return
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--lifetime", type=float, default=900)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server((args.address, args.port), family=socket.AF_INET6)
    lock = threading.Lock()  # one line at a time on stdout
    print("ready", flush=True)

    def accept():
        number = 0
        while True:
            try:
                raw, _ = listener.accept()
            except OSError:
                return
            number += 1
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                continue
            threading.Thread(target=serve, args=(conn, number, sys.stdout, lock),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    # Ends with the test: its standard input closes, or the lifetime passes.
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.lifetime)


if __name__ == "__main__":
    main()
