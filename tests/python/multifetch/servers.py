"""Local servers for the plugin tests, on loopback ports the system picks.

HttpServer serves named resources whose behaviour a test sets per path:
answer ranges with 206 (or ignore them, or answer the one-byte probe with
the whole body), cut the body short on the first requests, add headers,
redirect, answer with an error status, or send the body in slow pieces.
Every request's path and Range header are logged, so a test can check what
the program asked for.  A resource is bytes, or a PatternBody for sizes
that should not be held in memory.
"""
import http.server
import os
import ssl
import subprocess
import threading
import time


class PatternBody:
    """size bytes of the pattern byte i = i % 251 (a prime, so the pattern
    does not line up with powers of two and a misplaced range shows)."""

    BLOCK = bytes(i % 251 for i in range(251 * 4096))

    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size

    def chunks(self, start, end):
        """The bytes [start, end) in pieces."""
        pos = start
        period = 251
        while pos < end:
            offset = pos % period
            piece = self.BLOCK[offset:offset + min(end - pos, len(self.BLOCK) - offset)]
            yield piece
            pos += len(piece)


def body_chunks(body, start, end):
    if isinstance(body, PatternBody):
        yield from body.chunks(start, end)
    else:
        step = 1 << 16
        for pos in range(start, end, step):
            yield body[pos:min(end, pos + step)]


class Route:
    def __init__(self, body=b"", status=200, ranges="206", cut_first=0, cut_at=None,
                 headers=(), location=None, slow_pieces=0, probe_answers=(), hold_at=None,
                 cut_delay=0.0, hold_probe=False):
        self.body = body
        self.status = status
        # "206": honour ranges; "200": ignore them; "206-whole": answer the
        # "0-0" probe with 206 and the whole body.
        self.ranges = ranges
        # The first cut_first requests for the body (the probe aside) send
        # the full length in their headers and close after cut_at bytes of
        # the body (a list: one count per cut request).
        self.cut_first = cut_first
        self.cut_at = cut_at if isinstance(cut_at, list) else [cut_at] * cut_first
        # How the probes are answered in turn ("206" or "200"); after the
        # list, as `ranges` says.
        self.probe_answers = list(probe_answers)
        self.headers = list(headers)
        self.location = location
        self.slow_pieces = slow_pieces
        self.cuts_done = 0
        # A cut request waits cut_delay seconds after its last byte before
        # it closes.
        self.cut_delay = cut_delay
        # Every answer stops after hold_at bytes of the body and keeps its
        # connection, sending nothing more, until `release` is set.
        self.hold_at = hold_at
        # The probe gets no answer at all until `release` is set.
        self.hold_probe = hold_probe
        self.release = threading.Event()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        route = server.routes.get(self.path)
        range_header = self.headers.get("Range")
        with server.lock:
            server.log.append((self.path, range_header))
        if route is None:
            self._plain(404, b"not here\n")
            return
        if route.location is not None:
            self.send_response(route.status)
            self.send_header("Location", route.location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if route.status >= 400:
            self._plain(route.status, b"error page\n")
            return
        body = route.body
        size = len(body)
        probe = range_header == "bytes=0-0"
        if probe and route.hold_probe:
            route.release.wait(600)
            self.close_connection = True
            return
        ranges = route.ranges
        if probe and route.probe_answers:
            ranges = route.probe_answers.pop(0)
        start, end, status = 0, size, 200
        if range_header and ranges != "200":
            if probe and ranges == "206-whole":
                status = 206
            else:
                first, _, last = range_header[len("bytes="):].partition("-")
                start = int(first)
                end = int(last) + 1 if last else size
                status = 206
        cut = None
        if route.hold_at is not None:
            cut = route.hold_at
        elif not probe and route.cut_first > route.cuts_done:
            cut = route.cut_at[route.cuts_done]
            route.cuts_done += 1
        self.send_response(status)
        for name, value in route.headers:
            self.send_header(name, value)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size))
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        sent = 0
        try:
            for piece in body_chunks(body, start, end):
                if cut is not None and sent + len(piece) >= cut:
                    self.wfile.write(piece[:cut - sent])
                    self.wfile.flush()
                    self.close_connection = True
                    if route.hold_at is not None:
                        route.release.wait(600)
                    time.sleep(route.cut_delay)
                    return
                if route.slow_pieces:
                    for i in range(route.slow_pieces):
                        part = piece[i * len(piece) // route.slow_pieces:
                                     (i + 1) * len(piece) // route.slow_pieces]
                        self.wfile.write(part)
                        self.wfile.flush()
                        time.sleep(0.05)
                else:
                    self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _plain(self, status, text):
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)


class HttpServer:
    def __init__(self, tls_context=None):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.httpd.daemon_threads = True
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.httpd.routes = {}
        self.httpd.log = []
        self.httpd.lock = threading.Lock()
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls_context else "http"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def add(self, path, route):
        self.httpd.routes[path] = route
        return self.url(path)

    def requests(self, path=None):
        with self.httpd.lock:
            return [entry for entry in self.httpd.log if path is None or entry[0] == path]

    def reset(self):
        self.httpd.routes.clear()
        with self.httpd.lock:
            self.httpd.log.clear()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def throwaway_tls_context(folder):
    """A server context with a self-signed certificate made here, which no
    system store trusts."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class FtpServer:
    """An anonymous, read-only FTP server over a folder.  cut(count, at)
    makes the next `count` downloads stop after `at` bytes and answer 426,
    as a server does when the data connection breaks."""

    def __init__(self, root):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import DTPHandler, FTPHandler
        from pyftpdlib.servers import ThreadedFTPServer

        cuts = self._cuts = {"left": 0, "at": 0}

        class CuttingDTP(DTPHandler):
            def send(self, data):
                if not self.receive and cuts["left"] > 0:
                    room = cuts["at"] - self.tot_bytes_sent
                    if room <= 0:
                        cuts["left"] -= 1
                        self._resp = ("426 Transfer aborted; connection broken.",
                                      lambda *args: None)
                        self.close()
                        return 0
                    data = data[:room]
                return super().send(data)

        authorizer = DummyAuthorizer()
        authorizer.add_anonymous(str(root))
        handler = type("Handler", (FTPHandler,), {"authorizer": authorizer,
                                                   "dtp_handler": CuttingDTP,
                                                   "use_sendfile": False})
        self.server = ThreadedFTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.address[1]
        self.root = root
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"timeout": 0.2, "blocking": True}, daemon=True)
        self.thread.start()

    def cut(self, count, at):
        self._cuts.update(left=count, at=at)

    def url(self, name):
        return "ftp://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.server.close_all()
