"""The Python peer of the loopback records figure: the job records as JSON
lines (reli_sock_bench --write-json-lines FILE) sent over a loopback TCP
connection by a thread of this program, and read back as a user would, a
buffered file over the socket a line at a time, each line given to
json.loads.  A pass is every record once; after one pass to warm up, each
repetition times one pass by the processor time of the whole program (both
ends, as the C++ loopback figures count theirs) and by the wall clock.
Prints, in the form bench_summary.py reads:

    python-json.loads json-lines records=N repetitions=R median_ms=<processor> wall_ms=<wall>

Run pinned to one CPU (taskset -c N) so both ends share it.

    /usr/bin/python3 bench/json_lines_reference.py FILE [REPETITIONS (default 3)]
"""
import json
import socket
import statistics
import sys
import threading
import time


def connected_pair():
    """Both ends of a TCP connection on loopback, without Nagle's delay as
    the system's own sockets are."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        sender = socket.create_connection(listener.getsockname())
        receiver, _ = listener.accept()
    for end in (sender, receiver):
        end.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sender, receiver


def timed_passes(data, records, passes):
    """(processor ms, wall ms) of each pass of `records` lines read and parsed."""
    sender, receiver = connected_pair()
    writer = threading.Thread(target=lambda: [sender.sendall(data) for _ in range(passes)], daemon=True)
    lines = receiver.makefile("rb", buffering=65536)
    times = []
    writer.start()
    try:
        for _ in range(passes):
            cpu, wall = time.process_time(), time.perf_counter()
            for _ in range(records):
                line = lines.readline()
                if not isinstance(json.loads(line), dict):
                    sys.exit("a line is not a JSON object")
            times.append(((time.process_time() - cpu) * 1e3, (time.perf_counter() - wall) * 1e3))
        writer.join()
    finally:
        lines.close()
        receiver.close()
        sender.close()
    return times


def main():
    with open(sys.argv[1], "rb") as source:
        data = source.read()
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    records = data.count(b"\n")
    times = timed_passes(data, records, repetitions + 1)[1:]
    print("python-json.loads json-lines records=%d repetitions=%d median_ms=%.6g wall_ms=%.6g"
          % (records, repetitions, statistics.median(t[0] for t in times), statistics.median(t[1] for t in times)))


if __name__ == "__main__":
    main()
