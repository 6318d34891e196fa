#!/usr/bin/python3
"""Test certificate authority made at test time.

Command line (stable; other tests rely on it):

    testca.py DIR [--dns NAME]... [--ip ADDR]... [--force]

Writes into DIR (created when missing):
    ca.pem       the CA certificate (give it to the client under test as its only trusted root)
    ca.key       the CA private key
    server.pem   a server certificate signed by the CA
    server.key   its private key
The server certificate's subject alternative names default to DNS:localhost, IP:127.0.0.1 and
IP:::1; --dns/--ip replace those defaults. Existing files are kept unless --force is given, so
several peers of one test can share a directory. Prints the directory's absolute path.

As a module: ensure(directory, dns_names=None, ips=None, force=False) -> dict of the four paths.
Uses python3-cryptography; everything is valid from one hour ago for two days.
"""
import argparse
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_DNS = ["localhost"]
DEFAULT_IPS = ["127.0.0.1", "::1"]


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(path, 0o600)


def _write_cert(path, cert):
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def ensure(directory, dns_names=None, ips=None, force=False):
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    paths = {k: os.path.join(directory, k.replace("_", "."))
             for k in ("ca_pem", "ca_key", "server_pem", "server_key")}
    if not force and all(os.path.exists(p) for p in paths.values()):
        return paths
    dns_names = DEFAULT_DNS if dns_names is None else dns_names
    ips = DEFAULT_IPS if ips is None else ips

    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = now + datetime.timedelta(days=2)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Loopback Test CA")])
    ca_cert = (x509.CertificateBuilder()
               .subject_name(ca_name).issuer_name(ca_name)
               .public_key(ca_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(not_before).not_valid_after(not_after)
               .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
               .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                            crl_sign=True, content_commitment=False,
                                            key_encipherment=False, data_encipherment=False,
                                            key_agreement=False, encipher_only=False,
                                            decipher_only=False), critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                              critical=False)
               .sign(ca_key, hashes.SHA256()))

    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(n) for n in dns_names] + \
           [x509.IPAddress(ipaddress.ip_address(a)) for a in ips]
    cn = dns_names[0] if dns_names else (ips[0] if ips else "loopback")
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))

    # Write to temporary names first so a concurrent reader never sees half a set.
    for name, writer, obj in (("ca_key", _write_key, ca_key), ("server_key", _write_key, key),
                              ("ca_pem", _write_cert, ca_cert), ("server_pem", _write_cert, cert)):
        tmp = paths[name] + ".tmp%d" % os.getpid()
        writer(tmp, obj)
        os.replace(tmp, paths[name])
    return paths


def main(argv):
    p = argparse.ArgumentParser(description="make a loopback test CA and server certificate")
    p.add_argument("dir")
    p.add_argument("--dns", action="append", help="DNS name of the server certificate")
    p.add_argument("--ip", action="append", help="IP address of the server certificate")
    p.add_argument("--force", action="store_true", help="regenerate even when files exist")
    a = p.parse_args(argv)
    dns = a.dns if a.dns is not None else (None if a.ip is None else [])
    ips = a.ip if a.ip is not None else (None if a.dns is None else [])
    ensure(a.dir, dns, ips, a.force)
    print(os.path.abspath(a.dir), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
