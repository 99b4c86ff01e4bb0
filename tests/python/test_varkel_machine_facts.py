# The machine facts a client publishes on Linux: the configuration's
# OPSYS/ARCH family of values and the platform clause of a submitted job's
# Requirements describe this machine, read by other routes here (os-release
# and os.uname()).
import os
import shlex


def os_release():
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            with open(path) as f:
                pairs = (shlex.split(line)[0].split("=", 1) for line in f if "=" in line and not line.startswith("#"))
                return dict(p for p in pairs if len(p) == 2)
    return {}


def expected_arch():
    machine = os.uname().machine
    if machine == "x86_64":
        return "X86_64"
    if len(machine) == 4 and machine[0] == "i" and machine.endswith("86"):
        return "INTEL"
    return machine.upper()


def test_configuration_describes_this_linux_machine(varkel):
    release = os_release()
    name = release["NAME"].split()[0]
    major = int(release["VERSION_ID"].split(".")[0])
    param = varkel.param
    assert param["OPSYS"] == "LINUX"
    assert param["UNAME_OPSYS"] == "LINUX"
    assert param["OPSYSLEGACY"] == "LINUX"
    assert param["OPSYSANDVER"] == "%s%d" % (name, major)
    assert param["OPSYSNAME"] == name and param["OPSYSSHORTNAME"] == name
    assert param["OPSYSLONGNAME"] == release["PRETTY_NAME"]
    assert param["OPSYSMAJORVER"] == str(major)
    assert param["ARCH"] == expected_arch() and param["UNAME_ARCH"] == param["ARCH"]


def test_a_job_expanded_here_asks_for_this_machines_kind(varkel):
    job = next(iter(varkel.Submit("executable = /bin/true\n").jobs()))
    requirements = str(job["Requirements"])
    assert 'TARGET.OpSys == "LINUX"' in requirements
    assert 'TARGET.Arch == "%s"' % expected_arch() in requirements
    assert "WINDOWS" not in requirements
