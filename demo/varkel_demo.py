"""What the varkel Python module does against a job queue on this machine:
read its configuration, expand a submit description into jobs, queue them,
query them back, act on them and follow a job event log.

The job queue is served by the project's test daemon (tests/peers), started
here on loopback and stopped before the script ends, whatever happens.  It
runs no jobs: the execute side's events are written into the event log by
this script, as the daemons that run jobs would write them.

Usage: varkel_demo.py <build folder>; every line says what it shows."""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

# A slow machine starts a daemon slowly; a healthy one takes milliseconds.
START_SECONDS = 30.0

DESCRIPTION = """\
executable = /bin/echo
arguments  = hello $(Item)
log        = {log}
queue 1 in (ana, ben, cas)
"""


def start_job_queue(program, folder):
    """The test daemon as a job-queue daemon; its address file names it."""
    address_file = folder / "address"
    args = [str(program), str(address_file), "TEST_DAEMON_PROFILE=claimtobe",
            "TEST_DAEMON_LOG=" + str(folder / "daemon.log"), "IPV4_ADDRESS=127.0.0.1",
            "UID_DOMAIN=demo.example", "TEST_TOVRIN_ACTION_TOTALS=true"]
    output = open(folder / "daemon.out", "wb")
    daemon = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    output.close()
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if daemon.poll() is not None:
            raise RuntimeError("the test daemon exited: %s" % (folder / "daemon.out").read_text())
        if address_file.exists() and "\n" in address_file.read_text():
            return daemon, address_file
        time.sleep(0.01)
    daemon.kill()
    daemon.wait()
    raise RuntimeError("the test daemon wrote no address within %s s" % START_SECONDS)


def write_configuration(folder, address_file):
    """The client's configuration: where the job queue is, and how to
    authenticate to it (the test daemon takes the claimed user name)."""
    settings = {
        "TOVRIN_ADDRESS_FILE": address_file,
        "TOVRIN_SUPER_ADDRESS_FILE": address_file,
        "SPOOL": folder / "spool",
        "LOG": folder / "log",
        "IPV4_ADDRESS": "127.0.0.1",
        "UID_DOMAIN": "demo.example",
        "SEC_CLAIMTOBE_USER": "ana",
        "SEC_DEFAULT_AUTHENTICATION_METHODS": "CLAIMTOBE",
        "SUBMIT_SEND_RESCHEDULE": "false",
        "DEMO_GREETING": "configured in $(SPOOL)",
    }
    for made in ("spool", "log"):
        (folder / made).mkdir()
    config = folder / "varkel_config"
    config.write_text("".join("%s = %s\n" % item for item in settings.items()))
    return config


def event(number, cluster, body):
    stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    return "%03d (%03d.%03d.000) %s %s\n...\n" % (number, cluster, 0, stamp, body)


def show_configuration(varkel, config):
    print("configuration read from VARKEL_CONFIG=%s" % config)
    print("  DEMO_GREETING expands its macro:", varkel.param["DEMO_GREETING"])
    print("  this machine's facts: OPSYS=%s OPSYSANDVER=%s ARCH=%s" % (
        varkel.param["OPSYS"], varkel.param["OPSYSANDVER"], varkel.param["ARCH"]))
    print("  varkel %s, %s" % (varkel.__version__, varkel.platform().strip("$ ")))


def show_expansion(submit):
    print("submit description expanded into jobs without any daemon (Submit.jobs):")
    jobs = list(submit.jobs())
    for job in jobs:
        print("  proc %d: %s %s" % (job["ProcId"], job["Cmd"], job["Args"]))
    print("  each job requires", jobs[0]["Requirements"])


def queue_and_query(varkel, tovrin, submit):
    records = []
    with tovrin.transaction() as txn:
        cluster = submit.queue(txn, 0, records)
    ids = ["%d.%d" % (cluster, record["ProcId"]) for record in records]
    print("queued to the job queue %r as jobs %s" % (tovrin, ", ".join(ids)))
    for job in tovrin.query('Owner == "ana"', ["ClusterId", "ProcId", "Args", "JobStatus"]):
        print("  queried back: job %d.%d, Args %r, JobStatus %d" % (
            job["ClusterId"], job["ProcId"], job["Args"], job["JobStatus"]))
    return cluster, ids


def act_on(varkel, tovrin, ids):
    tovrin.edit(ids[:1], "DemoNote", '"edited by the demo"')
    job = tovrin.query("ClusterId == %s && ProcId == 0" % ids[0].split(".")[0], ["DemoNote"])[0]
    print("edited job %s: DemoNote is now %r" % (ids[0], job["DemoNote"]))
    answer = tovrin.act(varkel.JobAction.Hold, ids[1:2], ("held by the demo", "1"))
    print("asked the job queue to hold job %s: its answer counts %d success, %d errors "
          "(the test daemon answers actions and changes nothing)" % (ids[1], answer["TotalSuccess"],
                                                                      answer["TotalError"]))


def follow_event_log(varkel, log_path, cluster):
    """Follows the log while another thread appends the events the execute
    side would write; stops at the last one."""
    def execute_side():
        with open(log_path, "a") as log:
            for text in (event(1, cluster, "Job executing on host: <127.0.0.1:9618>"),
                         event(12, cluster, "Job was held.\n\theld by the demo\n\tCode 1 Subcode 0")):
                log.write(text)
                log.flush()

    with open(log_path, "a") as log:
        log.write(event(0, cluster, "Job submitted from host: <127.0.0.1:9618>"))
    writer = threading.Thread(target=execute_side)
    print("following the job event log %s (events appended while it is read):" % log_path)
    with varkel.JobEventLog(str(log_path)) as log:
        writer.start()
        for job_event in log.events(stop_after=30):
            print("  ", repr(job_event))
            if job_event.type == varkel.JobEventType.JOB_HELD:
                print("   its HoldReason:", job_event["HoldReason"])
                break
    writer.join()
    print("the event log is closed again: %r" % log)


def main():
    # A stop by SIGTERM unwinds like an exception, so the cleanup runs.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    build = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="varkel-demo-") as scratch:
        folder = pathlib.Path(scratch)
        (folder / "daemon").mkdir()
        daemon, address_file = start_job_queue(build / "bin" / "varkel_test_daemon", folder / "daemon")
        try:
            config = write_configuration(folder, address_file)
            os.environ["VARKEL_CONFIG"] = str(config)
            import varkel  # reads VARKEL_CONFIG
            show_configuration(varkel, config)
            log_path = folder / "jobs.log"
            submit = varkel.Submit(DESCRIPTION.format(log=log_path))
            show_expansion(submit)
            tovrin = varkel.Tovrin()
            cluster, ids = queue_and_query(varkel, tovrin, submit)
            act_on(varkel, tovrin, ids)
            follow_event_log(varkel, log_path, cluster)
        finally:
            daemon.kill()
            daemon.wait()
    print("the test daemon (pid %d) is stopped and the scratch folder %s removed" % (daemon.pid, scratch))


if __name__ == "__main__":
    main()
