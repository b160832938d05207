"""A certificate authority made at test time, and server certificates from it.

The fake network terminates TLS for whatever host the program asks the proxy
for, so it needs a certificate for any name on demand. The `openssl` command
line makes them; nothing here is kept beyond the directory the caller owns.
Certificate() may be called from many threads at once.
"""

import ipaddress
import os
import re
import ssl
import subprocess
import threading

_OPENSSL_TIMEOUT = 30  # seconds for one openssl command


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=_OPENSSL_TIMEOUT,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class FakeCa:
    """A CA in `directory` (made there if absent) and one leaf key for all hosts.

    CaFile is the PEM file that the program under test is told to trust;
    LeafKey the private key of every server certificate.
    """

    def __init__(self, directory):
        self.directory = directory
        self.CaFile = os.path.join(directory, "ca.pem")
        self._caKey = os.path.join(directory, "ca.key")
        self.LeafKey = os.path.join(directory, "leaf.key")
        self._lock = threading.Lock()  # guards _contexts and _serial
        self._contexts = {}
        self._serial = 1000
        os.makedirs(directory, exist_ok=True)
        if not os.path.exists(self.CaFile):
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", self._caKey, "-out", self.CaFile, "-days", "3",
                     "-subj", "/CN=tolva fake network test CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
        if not os.path.exists(self.LeafKey):
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", self.LeafKey, cwd=directory)

    def certificate(self, host):
        """Path of a PEM certificate for `host` (a name or an IP address)."""
        safe = re.sub(r"[^A-Za-z0-9.-]", "_", host) or "_"
        path = os.path.join(self.directory, "host-" + safe + ".pem")
        # Held across openssl: certificates are few, and one at a time keeps
        # two threads from writing the same files.
        with self._lock:
            if not os.path.exists(path):
                self._serial += 1
                try:
                    self._issue(host, safe, path, self._serial)
                except BaseException:
                    if os.path.exists(path):
                        os.remove(path)
                    raise
            return path

    def _issue(self, host, safe, path, serial):
        try:
            ipaddress.ip_address(host)
            san = "IP:" + host
        except ValueError:
            san = "DNS:" + host
        ext = path + ".ext"
        csr = path + ".csr"
        with open(ext, "w", encoding="ascii") as f:
            f.write("subjectAltName=" + san + "\n"
                    "basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n")
        _openssl("req", "-new", "-key", self.LeafKey, "-subj", "/CN=" + safe[:60],
                 "-out", csr, cwd=self.directory)
        _openssl("x509", "-req", "-in", csr, "-CA", self.CaFile, "-CAkey", self._caKey,
                 "-set_serial", str(serial), "-days", "2", "-extfile", ext, "-out", path,
                 cwd=self.directory)

    def server_context(self, host):
        """A TLS server context presenting the certificate for `host`; HTTP/1.1 only."""
        with self._lock:
            context = self._contexts.get(host)
        if context is not None:
            return context
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.certificate(host), self.LeafKey)
        context.set_alpn_protocols(["http/1.1"])
        with self._lock:
            return self._contexts.setdefault(host, context)
