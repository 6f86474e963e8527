#!/usr/bin/python3
"""Certificates for the TLS tests, made with openssl into one directory.

    make_test_certs.py --out DIR

Writes, each certificate with its key beside it (NAME.pem, NAME.key):
* ca.pem: a CA of the tests' own. Nothing trusts it but a client told to
  (the engine through setTransferCaFile, curl through --cacert).
* server: signed by that CA for IP 127.0.0.1 and DNS localhost, what a
  client connecting to 127.0.0.1 checks.
* other-host: signed by the same CA, but for other-host.invalid only: a
  good chain with the wrong host name.
* self-signed: for 127.0.0.1 and localhost, signed by its own key: the
  right name with no chain to any trusted CA.

Keys are P-256 (a few milliseconds each, against about 0.1 s for RSA),
certificates valid for two days. Exits non-zero with openssl's message
when a step fails.
"""

import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True

OPENSSL = "/usr/bin/openssl"
DAYS = "2"
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
          "-nodes"]
LOOPBACK_NAMES = "subjectAltName=IP:127.0.0.1,DNS:localhost"


def openssl(args, out_dir):
    result = subprocess.run([OPENSSL] + args, cwd=out_dir,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.stderr.write("make_test_certs: openssl %s: %s\n"
                         % (args[0], result.stderr.strip()))
        sys.exit(1)


def make_ca(out_dir):
    openssl(["req", "-x509"] + EC_KEY + [
        "-keyout", "ca.key", "-out", "ca.pem", "-days", DAYS,
        "-subj", "/CN=upd test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"], out_dir)


def make_signed(out_dir, name, common_name, alt_names):
    openssl(["req"] + EC_KEY + [
        "-keyout", name + ".key", "-out", name + ".csr",
        "-subj", "/CN=" + common_name], out_dir)
    extensions = os.path.join(out_dir, name + ".ext")
    with open(extensions, "w") as f:
        f.write(alt_names + "\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl(["x509", "-req", "-in", name + ".csr", "-CA", "ca.pem",
             "-CAkey", "ca.key", "-CAcreateserial", "-out", name + ".pem",
             "-days", DAYS, "-extfile", extensions], out_dir)


def make_self_signed(out_dir, name):
    openssl(["req", "-x509"] + EC_KEY + [
        "-keyout", name + ".key", "-out", name + ".pem", "-days", DAYS,
        "-subj", "/CN=127.0.0.1", "-addext", LOOPBACK_NAMES], out_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True, help="directory to fill")
    args = parser.parse_args()
    # openssl runs inside the directory, so every path handed to it must hold from there too.
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    make_ca(args.out)
    make_signed(args.out, "server", "127.0.0.1", LOOPBACK_NAMES)
    make_signed(args.out, "other-host", "other-host.invalid",
                "subjectAltName=DNS:other-host.invalid")
    make_self_signed(args.out, "self-signed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
