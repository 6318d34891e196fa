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

    testca.py DIR --pinned NAME [--days N] [--force]

Writes a set for a client that pins one self-signed certificate (RSA 2048, SHA-256) for NAME:
    pinned.pem, pinned.key       self-signed CA certificate whose subject, issuer and DNS name are NAME
    impostor.pem, impostor.key   the same kind of certificate for NAME with another key
    leaf.pem, leaf.key           a server certificate for NAME signed by pinned.key

As a module: ensure(directory, dns_names=None, ips=None, force=False) -> dict of the four paths;
pinned(directory, name, days=2, force=False) -> dict of the six paths of the pinned set.
Uses python3-cryptography; everything is valid from one hour ago for two days unless told.
"""
import argparse
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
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


def _self_signed_ca(key, name, not_before, not_after):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    return (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(not_before).not_valid_after(not_after)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))


def pinned(directory, name, days=2, force=False):
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    names = ("pinned", "impostor", "leaf")
    paths = {f"{n}_{ext}": os.path.join(directory, f"{n}.{ext}") for n in names for ext in ("pem", "key")}
    if not force and all(os.path.exists(p) for p in paths.values()):
        return paths
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = now - datetime.timedelta(hours=1)
    not_after = now + datetime.timedelta(days=days)

    def new_key():
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)

    pin_key, imp_key, leaf_key = new_key(), new_key(), new_key()
    pin_cert = _self_signed_ca(pin_key, name, not_before, not_after)
    imp_cert = _self_signed_ca(imp_key, name, not_before, not_after)
    # The leaf's subject differs from its issuer's, or it would look self-issued.
    leaf_subject = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Loopback Test Server"),
                              x509.NameAttribute(NameOID.COMMON_NAME, name)])
    leaf_cert = (x509.CertificateBuilder()
                 .subject_name(leaf_subject)
                 .issuer_name(pin_cert.subject)
                 .public_key(leaf_key.public_key())
                 .serial_number(x509.random_serial_number())
                 .not_valid_before(not_before).not_valid_after(not_after)
                 .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                 .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
                 .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                                critical=False)
                 .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                     pin_key.public_key()), critical=False)
                 .sign(pin_key, hashes.SHA256()))
    for n, key, cert in (("pinned", pin_key, pin_cert), ("impostor", imp_key, imp_cert),
                         ("leaf", leaf_key, leaf_cert)):
        for ext, writer, obj in (("key", _write_key, key), ("pem", _write_cert, cert)):
            tmp = paths[f"{n}_{ext}"] + ".tmp%d" % os.getpid()
            writer(tmp, obj)
            os.replace(tmp, paths[f"{n}_{ext}"])
    return paths


def main(argv):
    p = argparse.ArgumentParser(description="make a loopback test CA and server certificate")
    p.add_argument("dir")
    p.add_argument("--dns", action="append", help="DNS name of the server certificate")
    p.add_argument("--ip", action="append", help="IP address of the server certificate")
    p.add_argument("--force", action="store_true", help="regenerate even when files exist")
    p.add_argument("--pinned", metavar="NAME", help="make the pinned set for NAME instead")
    p.add_argument("--days", type=int, default=2, help="validity of the pinned set in days")
    a = p.parse_args(argv)
    if a.pinned:
        pinned(a.dir, a.pinned, a.days, a.force)
        print(os.path.abspath(a.dir), flush=True)
        return 0
    dns = a.dns if a.dns is not None else (None if a.ip is None else [])
    ips = a.ip if a.ip is not None else (None if a.dns is None else [])
    ensure(a.dir, dns, ips, a.force)
    print(os.path.abspath(a.dir), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
