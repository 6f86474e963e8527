#!/usr/bin/python3
"""The real squid from Debian for tests, in the foreground on 127.0.0.1 with
a configuration of its own and Basic authentication.

    serve_squid.py --log FILE --work DIR --user NAME --password TEXT
                   [--ignore-stdin]

Takes clients from 127.0.0.1 only, each request with the credentials of
--user and --password (checked by basic_ncsa_auth against a password file
in DIR), lets them CONNECT to any port and caches nothing. --log FILE is
squid's access log in its native format, one line per request answered:
a refused one reads 'TCP_DENIED/407'. Prints "PORT <n>" once it accepts
connections (see httpcommon.py).
"""

import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import httpcommon  # noqa: E402

SQUID = "/usr/sbin/squid"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"

CONFIG = """http_port 127.0.0.1:{port}
pid_filename none
cache deny all
cache_mem 8 MB
access_log stdio:{log} squid
cache_log {work}/cache.log
cache_store_log none
coredump_dir {work}
netdb_filename none
shutdown_lifetime 0 seconds
auth_param basic program {auth} {passwords}
auth_param basic children 1 startup=1 idle=1
auth_param basic realm upd-test
auth_param basic credentialsttl 1 second
acl localhost_clients src 127.0.0.1/32
acl authenticated proxy_auth REQUIRED
http_access deny !localhost_clients
http_access allow authenticated
http_access deny all
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--ignore-stdin", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    log = os.path.abspath(args.log)
    os.makedirs(work, exist_ok=True)
    # Squid's workers and its helper run as the user "proxy": they must reach these files.
    for directory in (os.path.dirname(work), work):
        os.chmod(directory, 0o777)
    open(log, "a").close()
    os.chmod(log, 0o666)
    hashed = subprocess.run(["openssl", "passwd", "-apr1", args.password], check=True,
                            capture_output=True, text=True).stdout.strip()
    passwords = os.path.join(work, "passwords")
    with open(passwords, "w") as f:
        f.write("%s:%s\n" % (args.user, hashed))
    os.chmod(passwords, 0o644)
    config_path = os.path.join(work, "squid.conf")

    def write_config(port):
        with open(config_path, "w") as f:
            f.write(CONFIG.format(port=port, log=log, work=work, auth=NCSA_AUTH, passwords=passwords))

    def argv(port):
        return [SQUID, "-N", "-f", config_path]

    stderr = open(os.path.join(work, "stderr.log"), "a")
    return httpcommon.run_foreground(argv, write_config, ignore_stdin=args.ignore_stdin,
                                     stderr=stderr, ready_seconds=20)


if __name__ == "__main__":
    sys.exit(main())
