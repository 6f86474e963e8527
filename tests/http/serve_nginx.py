#!/usr/bin/python3
"""The real nginx from Debian for tests, in the foreground on 127.0.0.1 with
a configuration of its own.

    serve_nginx.py --root DIR --log FILE --work DIR [--cert PEM --key PEM]
                   [--http1] [--autoindex] [--listen ADDR] [--port N]
                   [--ignore-stdin] [--gzip | --gzip-static] [--keepalive-requests N]
                   [--cache-of URL [--entry-seconds N] [--entry-regex RE]]

Serves DIR as a static host. With --cert and --key it speaks TLS and
HTTP/2 ("listen ... ssl http2"), with --http1 TLS and HTTP/1.1 only;
without them plain HTTP/1.1. /moved/PATH answers 302 with
https://127.0.0.1:<port>/PATH (or http:// without TLS), as a CDN's
redirect would; /to-localhost/PATH the same to https://localhost:<port>/PATH,
a redirect to another host. --autoindex lists directories (for a crawler such as
wget -r); --listen and --port put it on another address and port (the
bench's network namespaces; 127.0.0.1 and a free port by default).

--gzip compresses the entry points (each manifest, not its signature) on
the fly for a client that accepts gzip ("gzip on; gzip_types *;" in their
location: without "include mime.types" every file is
application/octet-stream, so gzip_types must name that type or "*");
--gzip-static serves NAME.gz beside NAME instead, compressed once by the
publisher ("gzip_static on;"). Neither touches the other files.

With --cache-of URL (http://HOST:PORT, no path) it is a caching edge in
front of that origin instead of a static host: nginx's proxy cache keeps
every answer (200, 206, 404, redirects) for an hour, those whose path
matches --entry-regex (by default the entry points, each manifest and its
signature) for --entry-seconds (1). Its key is the URI with its query; the
client's Cache-Control is not obeyed, as on most CDNs. An entry point is
fetched from the origin by one request at a time (proxy_cache_lock): when
its copy expires, every installation behind the edge asks for it within the
same moment, and without the lock each of those requests would go on to the
origin; with it one does and the others wait for its answer.

--keepalive-requests N ends each connection after N requests (nginx's
keepalive_requests, 1,000 by default; over HTTP/2 it sends GOAWAY), so that
a client meets a connection ending under streams it has just started.

--log FILE is nginx's access log, one line per request as soon as it is
answered, the fields separated by tabs:

    method  uri  status  body_bytes_sent  protocol  range  if_range
    if_none_match  if_modified_since  connection_serial  msec
    request_time  bytes_sent  ssl_protocol

(an empty header is "-"; msec is the time the response went out, in
seconds since 1970 with milliseconds; request_time how long the request
took, from its first byte read; bytes_sent the whole response with its
headers; ssl_protocol "TLSv1.3" or "-" without TLS). --work DIR holds the configuration, the error
log (error.log) and nginx's temporary directories. nginx runs as one
process (master_process off), as the user that starts it. Prints
"PORT <n>" once it accepts connections (see httpcommon.py).
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import httpcommon  # noqa: E402

NGINX = "/usr/sbin/nginx"

CONFIG = """daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 512; }}
http {{
    log_format upd "$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t$server_protocol\\t$http_range\\t$http_if_range\\t$http_if_none_match\\t$http_if_modified_since\\t$connection\\t$msec\\t$request_time\\t$bytes_sent\\t$ssl_protocol";
    access_log {log} upd;
    default_type application/octet-stream;
    sendfile on;
    {keepalive}
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    {cache_path}
    server {{
        listen {address}:{port}{listen};
        {tls}
        root {root};
        {root_location}
        location /moved/ {{
            rewrite ^/moved/(.*)$ {scheme}://{address}:{port}/$1 redirect;
        }}
        location /to-localhost/ {{
            rewrite ^/to-localhost/(.*)$ {scheme}://localhost:{port}/$1 redirect;
        }}
    }}
}}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--http1", action="store_true")
    parser.add_argument("--autoindex", action="store_true")
    parser.add_argument("--listen", default=httpcommon.LOOPBACK)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ignore-stdin", action="store_true")
    parser.add_argument("--gzip", action="store_true")
    parser.add_argument("--gzip-static", action="store_true")
    parser.add_argument("--keepalive-requests", type=int, default=0)
    parser.add_argument("--cache-of")
    parser.add_argument("--entry-seconds", type=int, default=1)
    parser.add_argument("--entry-regex", default=r"/upd-manifest(-objects)?\.txt(\.minisig)?$")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    config_path = os.path.join(work, "nginx.conf")
    tls = bool(args.cert and args.key)

    def root_location():
        if not args.cache_of:
            index = "autoindex on;" if args.autoindex else ""
            compress = ("gzip on; gzip_min_length 1; gzip_types *;" if args.gzip else
                        "gzip_static on;" if args.gzip_static else "")
            entry = (" location ~ %s { %s }" % (r"/upd-manifest(-objects)?\.txt$", compress)) if compress else ""
            return "location / { %s%s }" % (index, entry)
        origin = args.cache_of.rstrip("/")
        proxied = "proxy_pass %s; proxy_cache edge; proxy_http_version 1.1; " % origin
        return ("location / { %s proxy_cache_valid 200 206 301 302 404 1h; } "
                "location ~ %s { %s proxy_cache_valid 200 206 301 302 404 %ds; "
                "proxy_cache_lock on; proxy_cache_lock_timeout 5s; proxy_cache_lock_age 5s; }"
                % (proxied, args.entry_regex, proxied, args.entry_seconds))

    def write_config(port):
        listen = (" ssl" + ("" if args.http1 else " http2")) if tls else ""
        # nginx before 1.23.4 leaves TLS 1.3 off unless told; hosts and CDNs offer it.
        tls_lines = ("ssl_certificate %s; ssl_certificate_key %s; ssl_protocols TLSv1.2 TLSv1.3;"
                     % (os.path.abspath(args.cert), os.path.abspath(args.key))) if tls else ""
        with open(config_path, "w") as f:
            f.write(CONFIG.format(work=work, log=os.path.abspath(args.log), port=port,
                                  listen=listen, tls=tls_lines,
                                  root=os.path.realpath(args.root), address=args.listen,
                                  root_location=root_location(),
                                  keepalive=("keepalive_requests %d;" % args.keepalive_requests)
                                  if args.keepalive_requests else "",
                                  cache_path=("proxy_cache_path %s/cache levels=1:2 keys_zone=edge:4m;" % work)
                                  if args.cache_of else "",
                                  scheme="https" if tls else "http"))

    def argv(port):
        return [NGINX, "-p", work, "-c", config_path, "-e", os.path.join(work, "error.log")]

    stderr = open(os.path.join(work, "stderr.log"), "a")
    return httpcommon.run_foreground(argv, write_config, ignore_stdin=args.ignore_stdin,
                                     stderr=stderr, address=args.listen, port=args.port)


if __name__ == "__main__":
    sys.exit(main())
