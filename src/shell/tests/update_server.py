#!/usr/bin/env python3
"""The update tests' HTTPS server, on 127.0.0.1 only. It makes a throwaway certificate for
127.0.0.1 (and a second, unrelated one) in <folder> with openssl, then serves:
  /<name>        the file <folder>/<name>, 200; a missing file: 404
  /big?n=<bytes> a body of that many bytes without a length (the end is the connection's close)
  /log           the paths asked so far, one a line (not logged itself)
and on a second port accepts connections and never answers (each logged as "hang"). Once it listens it prints
"ready <port> <hang port>" on one line; it ends when its standard input closes.

usage: update_server.py <folder>"""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading


def make_certificate(folder, name):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", os.path.join(folder, name + ".key"),
                    "-out", os.path.join(folder, name + ".pem")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


FOLDER = sys.argv[1]
LOG = []
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/log":
            with LOG_LOCK:
                body = "".join(line + "\n" for line in LOG).encode()
            self.answer(200, body)
            return
        with LOG_LOCK:
            LOG.append(self.path)
        if path == "/big":
            size = int(self.path.split("n=")[1])
            self.send_response(200)
            self.end_headers()
            chunk = b"<" * 65536
            while size > 0:
                self.wfile.write(chunk[:size])
                size -= len(chunk)
            return
        name = os.path.basename(path)
        file = os.path.join(FOLDER, name)
        if name and os.path.isfile(file):
            self.answer(200, open(file, "rb").read())
        else:
            self.answer(404, b"<html>not here</html>")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        connection, address = self.socket.accept()
        return context.wrap_socket(connection, server_side=True,
                                   do_handshake_on_connect=False), address

    def finish_request(self, request, address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # a client that does not trust us
        super().finish_request(request, address)


def hold(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # accepted, never answered
        with LOG_LOCK:
            LOG.append("hang")


make_certificate(FOLDER, "server")
make_certificate(FOLDER, "other")
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(FOLDER, "server.pem"), os.path.join(FOLDER, "server.key"))
server = Server(("127.0.0.1", 0), Handler)
hang = socket.socket()
hang.bind(("127.0.0.1", 0))
hang.listen(16)
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=hold, args=(hang,), daemon=True).start()
print("ready %d %d" % (server.server_address[1], hang.getsockname()[1]), flush=True)
sys.stdin.read()
