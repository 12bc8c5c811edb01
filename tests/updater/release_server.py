"""An HTTPS release server on 127.0.0.1 for the updater tests.

Serves the files of --root under several answer shapes, chosen by the first
path segment, and appends one JSON line per request to --log before it
answers. Prints its port on the first line of standard output.
"""
import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    # The test process may die without stopping the server: follow it.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def record(self):
            entry = {"path": self.path, "accept": self.headers.get("Accept"),
                     "user_agent": self.headers.get("User-Agent")}
            with open(args.log, "a") as log:
                log.write(json.dumps(entry) + "\n")

        def file_bytes(self, name):
            path = os.path.join(args.root, os.path.basename(name))
            with open(path, "rb") as f:
                return f.read()

        def do_GET(self):
            self.record()
            kind, _, name = self.path.lstrip("/").partition("/")
            try:
                if kind == "files":
                    body = self.file_bytes(name)
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif kind == "nolength":
                    # The end of the stream is the end of the connection.
                    body = self.file_bytes(name)
                    self.send_response(200)
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(body)
                    self.close_connection = True
                elif kind == "cut":
                    body = self.file_bytes(name)
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body[: len(body) // 2])
                    self.close_connection = True
                elif kind == "status":
                    code = int(name)
                    body = b"no release here\n"
                    self.send_response(code)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif kind == "redirect":
                    self.send_response(302)
                    self.send_header("Location", "/" + name)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif kind == "redirect-http":
                    port = self.server.server_address[1]
                    self.send_response(302)
                    self.send_header("Location", "http://127.0.0.1:%d/%s" % (port, name))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif kind == "stall":
                    # A few bytes, then nothing until the client gives up.
                    self.send_response(200)
                    self.send_header("Content-Length", "1000")
                    self.end_headers()
                    self.wfile.write(b"x" * 10)
                    self.wfile.flush()
                    self.connection.settimeout(30)
                    try:
                        self.connection.recv(1)
                    except (OSError, ssl.SSLError):
                        pass
                    self.close_connection = True
                else:
                    self.send_error(404)
            except FileNotFoundError:
                self.send_error(404)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # Clients that give up early (size and time limits) are expected.
            if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
                super().handle_error(request, client_address)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
