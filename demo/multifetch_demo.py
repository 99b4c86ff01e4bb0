"""What multifetch does: fetch the URLs of its input records into files and
write one statistics record per transfer.  The file comes from an HTTP
server that this script runs on loopback and stops before it ends.

Usage: multifetch_demo.py <multifetch program>; every line says what it shows."""
import functools
import http.server
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading

import lodax


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    # A stop by SIGTERM unwinds like an exception, so the cleanup runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    program = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="multifetch-demo-") as scratch:
        folder = pathlib.Path(scratch)
        served = folder / "served"
        served.mkdir()
        (served / "input.txt").write_text("input data of a job, served over HTTP\n")
        handler = functools.partial(QuietHandler, directory=str(served))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        thread = threading.Thread(target=server.serve_forever)
        thread.start()
        try:
            url = "http://127.0.0.1:%d/input.txt" % server.server_address[1]
            destination = folder / "fetched.txt"
            requests = folder / "requests.in"
            requests.write_text('[ Url = "%s"; DownloadFileName = "%s" ]\n' % (url, destination))
            statistics = folder / "statistics.out"
            done = subprocess.run([program, "-infile", str(requests), "-outfile", str(statistics)],
                                  capture_output=True, text=True, timeout=60)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()
        print("multifetch fetched %s (exit status %d) into a file holding: %r" % (
            url, done.returncode, destination.read_text() if destination.exists() else None))
        for record in lodax.parseAds(statistics.read_text()):
            print("  its statistics record: TransferSuccess=%s, %d bytes, HTTP %d, protocol %s" % (
                record["TransferSuccess"], record["TransferFileBytes"], record["TransferReturnCode"],
                record["TransferProtocol"]))
        if done.returncode != 0:
            sys.exit("multifetch failed: " + done.stderr)


if __name__ == "__main__":
    main()
