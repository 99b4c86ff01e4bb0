"""The benchmark's file server: serves a folder over HTTP/1.1 on a loopback
port of the system's choosing (printed on standard output), sending file
bodies with sendfile(2) so the server is not what limits the clients.

usage: multifetch_bench_server.py FOLDER
"""
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The headers and the body leave in separate writes: with Nagle's
    # algorithm on, every small file would wait for a delayed ACK.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        outputfile.flush()
        self.connection.sendfile(source)


def main():
    folder = sys.argv[1]
    os.chdir(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
