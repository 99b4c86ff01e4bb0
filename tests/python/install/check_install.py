"""Checks what users get from installing the build, run by ctest.

  prefix   `cmake --install` into a scratch prefix installs the deliverables
           and nothing else, and a fresh interpreter that has only that
           prefix's site directory on its path (no build folder, no
           PYTHONPATH, started elsewhere) imports lodax and varkel from there and uses them.
  package  `cpack -G DEB` makes a package that holds the deliverables and
           their documents, no test module and nothing of the build, which
           lintian finds no error and no missing hardening in, and whose
           dependencies name the runtime packages the deliverables load.

The deliverables expected are the ones built today; each new deliverable
adds its installed path to DELIVERABLES.
"""
import argparse
import glob
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# Relative to the install prefix; {site} is the modules' directory, {plugins}
# the private directory of the libraries hosts load by path.
DELIVERABLES = ["{site}/lodax" + SUFFIX, "{site}/varkel" + SUFFIX, "{plugins}/liblodax_python_user.so",
                "bin/multifetch"]
# What comes with them: the modules' type stubs (beside each module, and as
# the stub-only packages type checkers look for, marked complete by their
# py.typed), what stubtest reports that no stub can say, and what a Debian
# package carries besides (its copyright, its changelog, the program's
# manual page, lintian's overrides).
DOCUMENTS = ["{site}/lodax.pyi", "{site}/varkel.pyi",
             "{site}/lodax-stubs/__init__.pyi", "{site}/lodax-stubs/py.typed",
             "{site}/varkel-stubs/__init__.pyi", "{site}/varkel-stubs/py.typed",
             "share/doc/varkel-client/copyright", "share/doc/varkel-client/changelog.gz",
             "share/doc/varkel-client/stubtest-allowlist.txt",
             "share/man/man1/multifetch.1.gz", "share/lintian/overrides/varkel-client"]
# Runtime packages the deliverables load: Boost.Python and PCRE2, plus the
# interpreter the modules were built for and the one the function library
# embeds; libcurl for multifetch.  lodax holds nothing of the body that uses
# OpenSSL, libcurl or krb5; the deliverables that do add theirs.
RUNTIME_PACKAGES = ["libboost-python", "libpcre2-8", "python3", "libpython3", "libcurl4"]
TEST_ONLY = ("lodax_share_test", "lodax_thread_test")

USE_LODAX = """
import sys, lodax
print(lodax.__file__)
record = lodax.parseOne('[ Memory = 2048; Wanted = Memory * 2 ]')
assert record.eval('Wanted') == 4096, record
assert lodax.unquote(lodax.quote('say "hi"')) == 'say "hi"'
assert not any('python-test' in p or p.endswith('/python') for p in sys.path), sys.path
# Without any configuration source the varkel module still imports.
import varkel
assert varkel.__file__.rsplit('/', 1)[0] == lodax.__file__.rsplit('/', 1)[0], varkel.__file__
assert varkel.platform().endswith('_Linux $'), varkel.platform()
# Installed below a prefix, the defaults name that prefix's plugin program
# and function library.
print(varkel.param['FILETRANSFER_PLUGINS'])
print(varkel.param['LODAX_USER_PYTHON_LIB'])
"""


# A user's script that a type checker reads with the installed stubs: two
# calls the stubs say are wrong, each on its own line, and right ones.
TYPED_USE = """\
import lodax, varkel
record: lodax.Lodax = lodax.parseOne("[ Memory = 2048 ]")
size: int = lodax.parseOne("[ Memory = 2048 ]")
log: varkel.JobEventLog = varkel.JobEventLog("jobs.log")
jobs = varkel.Submit({"executable": "/bin/true"}).jobs(count="two")
"""
# What mypy must say of it: the wrong lines only, with the stubs' types.
TYPED_ERRORS = [
    'typed_use.py:3: error: Incompatible types in assignment (expression has type "Lodax", variable has type "int")',
    'typed_use.py:5: error: Argument "count" to "jobs" of "Submit" has incompatible type "str"; expected "int"',
]


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        fail("%s exited with %d\n%s%s" % (" ".join(command), done.returncode, done.stdout,
                                          done.stderr))
    return done.stdout


def expected(args):
    return sorted(path.format(site=args.site_dir, plugins=args.plugin_dir).lstrip("/")
                  for path in DELIVERABLES + DOCUMENTS)


def check_prefix(args, scratch):
    prefix = scratch / "prefix"
    run([args.cmake, "--install", args.build, "--prefix", str(prefix)])
    installed = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file())
    if installed != expected(args):
        fail("installed %s, expected %s" % (installed, expected(args)))

    site = prefix / args.site_dir
    # -I: no PYTHONPATH, no user site, no script folder; the environment is
    # emptied too and the interpreter starts in a folder of its own.
    elsewhere = scratch / "elsewhere"
    elsewhere.mkdir()
    code = "import sys; sys.path.insert(0, %r)\n" % str(site) + USE_LODAX
    out = run([args.python, "-I", "-c", code], cwd=elsewhere, env={"PATH": "/usr/bin:/bin"})
    loaded = pathlib.Path(out.splitlines()[0])
    if loaded.parent != site:
        fail("lodax was imported from %s, not from %s" % (loaded, site))
    check_type_checker(args, site, elsewhere)
    check_stubs_against_modules(args, prefix, site, elsewhere)
    # The defaults name the files of this install, which are there.
    plugins, library = out.splitlines()[-2:]
    for setting, found, wanted in [("FILETRANSFER_PLUGINS", plugins, prefix / "bin/multifetch"),
                                   ("LODAX_USER_PYTHON_LIB", library,
                                    prefix / args.plugin_dir / "liblodax_python_user.so")]:
        if pathlib.Path(found) != wanted or not wanted.is_file():
            fail("%s defaults to %s, not to this install's %s" % (setting, found, wanted))


def check_type_checker(args, site, folder):
    """mypy, with only the installed site directory on the interpreter's
    path, finds the stubs (a module's own .pyi in a site directory is not
    enough for it) and checks a script against them."""
    (folder / "typed_use.py").write_text(TYPED_USE)
    done = subprocess.run([args.python, "-m", "mypy", "--no-incremental", "--config-file", os.devnull,
                           "--no-error-summary", "--hide-error-codes", "typed_use.py"], cwd=folder, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), "HOME": str(folder)})
    if done.stdout.splitlines() != TYPED_ERRORS:
        fail("mypy said\n%s%s\nexpected\n%s" % (done.stdout, done.stderr, "\n".join(TYPED_ERRORS)))


def check_stubs_against_modules(args, prefix, site, folder):
    """stubtest finds the installed stubs true to the installed modules,
    with the installed allow-list of what no stub can say."""
    allowlist = prefix / "share/doc/varkel-client/stubtest-allowlist.txt"
    (folder / "empty_config").write_text("")
    done = subprocess.run([args.python, "-m", "mypy.stubtest", "lodax", "varkel", "--allowlist", str(allowlist),
                           "--mypy-config-file", os.devnull], cwd=folder, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site), "HOME": str(folder),
                               "VARKEL_CONFIG": str(folder / "empty_config")})
    if done.returncode != 0:
        fail("stubtest said\n%s%s" % (done.stdout, done.stderr))


def check_package(args, scratch):
    config = os.path.join(args.build, "CPackConfig.cmake")
    cpack = os.path.join(os.path.dirname(args.cmake), "cpack")
    run([cpack, "-G", "DEB", "--config", config, "-B", str(scratch)], cwd=scratch)
    debs = glob.glob(str(scratch / "*.deb"))
    if len(debs) != 1:
        fail("cpack made %s" % debs)
    listing = run(["dpkg-deb", "-c", debs[0]])
    files = sorted(line.split()[-1].lstrip("./") for line in listing.splitlines()
                   if not line.startswith("d"))
    want = sorted("usr/" + path for path in expected(args))
    if files != want:
        fail("package holds %s, expected %s" % (files, want))
    if any(name in listing for name in TEST_ONLY):
        fail("package holds a test module:\n" + listing)
    # Debian's own checker finds no error in it (warnings are reported, not
    # failed on).
    run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", debs[0]])
    # Its programs and libraries carry the distribution's hardening (fortified
    # calls, stack protector, relro, immediate binding): lintian names none
    # missing even at its pedantic level.
    tags = run(["lintian", "--display-level", ">=pedantic", "--fail-on", "error", "--tag-display-limit", "0", debs[0]])
    unhardened = [line for line in tags.splitlines() if "hardening-no-" in line]
    if unhardened:
        fail("lintian finds hardening missing:\n" + "\n".join(unhardened))
    depends = run(["dpkg-deb", "-f", debs[0], "Depends"])
    names = [part.split()[0] for part in depends.split(",") if part.strip()]
    for package in RUNTIME_PACKAGES:
        if not any(name.startswith(package) for name in names):
            fail("Depends names no %s package: %s" % (package, depends))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["prefix", "package"])
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--site-dir", required=True)
    parser.add_argument("--plugin-dir", required=True)
    args = parser.parse_args()
    if os.path.isabs(args.site_dir):
        fail("this check needs the modules installed below the prefix, not at %s"
             % args.site_dir)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="varkel-install-"))
    try:
        {"prefix": check_prefix, "package": check_package}[args.what](args, scratch)
    finally:
        shutil.rmtree(scratch)
    print("ok")


if __name__ == "__main__":
    main()
