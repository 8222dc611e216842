"""Certificates of the test host, made with the openssl command.

One test CA per test process (made on first use, removed at exit). The test
host puts it into its private root's trust store (the file OpenSSL's compiled-in
defaults read on Debian), so the daemon verifies the test gateway as it would a
real one; the gateway's certificate is issued by it for the package's host name.
The refusal tests ask for a self-signed, an expired or another name's certificate.
"""

from __future__ import annotations

import atexit
import hashlib
import pathlib
import shutil
import ssl
import subprocess
import tempfile
import threading

GATEWAY_NAME = "gw.example.test"
# inside the private root: the bundle /usr/lib/ssl/cert.pem leads to
STORE_BUNDLE = "ssl/certs/ca-certificates.crt"

_lock = threading.Lock()
_ca: tuple[pathlib.Path, pathlib.Path] | None = None
_serial = [1000]


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def ca() -> tuple[pathlib.Path, pathlib.Path]:
    """(certificate, key) of this process's test CA."""
    global _ca
    with _lock:
        if _ca is None:
            d = pathlib.Path(tempfile.mkdtemp(prefix="vpnc-test-ca-"))
            atexit.register(shutil.rmtree, d, True)
            cert, key = d / "ca.pem", d / "ca.key"
            _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                     "-out", str(cert), "-days", "2", "-subj", "/O=Test Host/CN=Test Host Root CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            _ca = (cert, key)
        return _ca


def issue(directory, name: str = GATEWAY_NAME, *, self_signed: bool = False,
          expired: bool = False, md: str = "sha256", bits: int = 2048) -> tuple[str, str]:
    """(certificate, key) files for `name` in `directory` (made once there): issued by
    the test CA unless `self_signed`; `expired` ended a day ago; `md` the digest of
    its signature and `bits` the size of its RSA key (weak ones when asked)."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    kind = ("self" if self_signed else "ca") + ("-expired" if expired else "")
    if (md, bits) != ("sha256", 2048):
        kind += f"-{md}-{bits}"
    cert, key = d / f"gateway-{kind}-{name}.pem", d / f"gateway-{kind}-{name}.key"
    if cert.exists():
        return str(cert), str(key)
    alt = f"subjectAltName={'IP' if name.replace('.', '').isdigit() else 'DNS'}:{name}"
    days = "-1" if expired else "2"
    if self_signed:
        _openssl("req", "-x509", "-newkey", f"rsa:{bits}", f"-{md}", "-nodes", "-keyout", str(key),
                 "-out", str(cert), "-days", days, "-subj", f"/O=Test Gateway/CN={name}",
                 "-addext", alt, "-addext", "basicConstraints=critical,CA:FALSE")
        return str(cert), str(key)
    ca_cert, ca_key = ca()
    csr, ext = d / f"gateway-{kind}-{name}.csr", d / f"gateway-{kind}-{name}.ext"
    ext.write_text(alt + "\nbasicConstraints=critical,CA:FALSE\n")
    _openssl("req", "-new", "-newkey", f"rsa:{bits}", "-nodes", "-keyout", str(key),
             "-out", str(csr), "-subj", f"/O=Test Gateway/CN={name}")
    with _lock:
        _serial[0] += 1
        serial = str(_serial[0])
    _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
             "-set_serial", serial, "-days", days, f"-{md}", "-extfile", str(ext), "-out", str(cert))
    return str(cert), str(key)


def digest(cert_file) -> str:
    """The certificate's SHA-256 digest (of its DER form), lowercase hex: what the
    daemon logs and what the trust file lists."""
    der = ssl.PEM_cert_to_DER_cert(pathlib.Path(cert_file).read_text())
    return hashlib.sha256(der).hexdigest()


def install_ca(etc_dir) -> None:
    """Adds the test CA to the trust store of a private /etc copy."""
    bundle = pathlib.Path(etc_dir) / STORE_BUNDLE
    bundle.parent.mkdir(parents=True, exist_ok=True)
    if bundle.is_symlink():
        # never write through a link into the real root: a file of its own
        kept = bundle.read_text() if bundle.exists() else ""
        bundle.unlink()
        bundle.write_text(kept)
    pem = ca()[0].read_text()
    with open(bundle, "a") as f:
        f.write("\n" + pem)
