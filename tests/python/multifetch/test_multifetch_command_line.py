# The plugin's command line: the capability request, the usage error and
# its texts, the quirks of how options take their values, and where the
# output records go; each case with its exact streams and exit status.
import subprocess

import pytest

CAPABILITIES = ('MultipleFileSupport = true\nPluginVersion = "0.2"\nPluginType = "FileTransfer"\n'
                'SupportedMethods = "http,https,ftp,file"\n')
INVOKED = "JWV: multifetch invoked\n"
USAGE = ("Error: invalid arguments\n"
         "Usage: webhaul -infile <input-filename> -outfile <output-filename> [general-opts]\n\n"
         "[general-opts] are:\n"
         "\t-diagnostic\t\tRun the plugin in diagnostic (verbose) mode\n\n")


def run(program, args, cwd):
    return subprocess.run([program, *args], capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.fixture
def files(tmp_path):
    """An empty request file IN and an output path OUT, named relative to
    the run's folder."""
    (tmp_path / "IN").write_text("")
    return tmp_path


# (arguments, standard output, standard error, exit status, output file text
# or None when none is written).
CASES = [
    (["-lodax"], CAPABILITIES, "", 0, None),
    ([], "", INVOKED + USAGE, 1, None),
    (["-LODAX"], "", USAGE, 1, None),
    (["-diagnostic"], "", USAGE, 1, None),
    (["-infile"], "", USAGE, 1, None),
    (["IN"], "", USAGE, 1, None),
    (["-infile", "IN", "-outfile"], "", INVOKED + USAGE, 1, None),
    (["-outfile", "OUT", "-infile"], "", INVOKED + USAGE, 1, None),
    (["-outfile", "OUT"], "", INVOKED + USAGE, 1, None),
    (["-infile", "", "-outfile", "OUT"], "", INVOKED + USAGE, 1, None),
    (["-infile", "IN", "-outfile", "OUT"], "", INVOKED, 0, ""),
    (["-lodax", "-infile", "IN", "-outfile", "OUT"], "", INVOKED, 0, ""),
    (["-infile", "IN", "-outfile", "OUT", "-diagnostic", "unknown"], "", INVOKED, 0, ""),
    (["-infile", "IN"], "\n", INVOKED, 0, None),
    # The value of -infile is scanned as an option too: the input is a file
    # named "-outfile", which does not exist, and the output still goes to OUT.
    (["-infile", "-outfile", "OUT"], "", INVOKED + "Unable to open webhaul input file -outfile.\n",
     1, ""),
    (["-infile", "MISSING", "-outfile", "OUT"], "",
     INVOKED + "Unable to open webhaul input file MISSING.\n", 1, ""),
    (["-infile", "MISSING", "-infile", "IN", "-outfile", "OUT"], "", INVOKED, 0, ""),
    (["-infile", "IN", "-outfile", "no-such-dir/OUT"], "",
     INVOKED + "Unable to open webhaul output file: no-such-dir/OUT\n", 1, None),
]


@pytest.mark.parametrize("args,stdout,stderr,status,output", CASES)
def test_command_line(program, files, args, stdout, stderr, status, output):
    done = run(program, args, files)
    assert (done.stdout, done.stderr, done.returncode) == (stdout, stderr, status)
    out = files / "OUT"
    if output is None:
        assert not out.exists()
    else:
        assert out.read_text() == output


def test_output_without_outfile_goes_to_stdout_with_one_line_feed(program, files, tmp_path):
    source = tmp_path / "source.txt"
    source.write_bytes(b"payload")
    (files / "IN").write_text('[ Url = "file://%s"; DownloadFileName = "got" ]' % source)
    done = run(program, ["-infile", "IN"], files)
    assert done.returncode == 0
    assert done.stdout.startswith("[ ") and done.stdout.endswith(" ]\n")
    assert done.stdout.count("\n") == 1
    assert (files / "got").read_bytes() == b"payload"


def test_unreadable_records_end_the_input_silently(program, files, tmp_path):
    source = tmp_path / "source.txt"
    source.write_bytes(b"kept")
    other = tmp_path / "other.txt"
    other.write_bytes(b"kept")
    (files / "IN").write_text('[ Url = "file://%s"; DownloadFileName = "first" ]\n'
                              '[ Url = "file://%s"; DownloadFileName = "second" ] [ ; \n'
                              '[ Url = "file:///nowhere"; DownloadFileName = "third" ]\n'
                              % (source, other))
    done = run(program, ["-infile", "IN", "-outfile", "OUT"], files)
    assert (done.stderr, done.returncode) == (INVOKED, 0)
    assert (files / "first").read_bytes() == b"kept"
    assert (files / "second").read_bytes() == b"kept"
    assert not (files / "third").exists()
