# The Python function library (liblodax_python_user.so) as a file and
# inside a running interpreter.  Its expression calls are tested from a
# native host (tests/python-bindings); here the host is the interpreter, so
# only what a Python host meets is exercised: the entry leaves the running
# interpreter as it is, and the pre-import imports the allowed modules.
import pathlib
import re
import subprocess
import sys
import textwrap

import lodax

BUILD = pathlib.Path(lodax.__file__).resolve().parent.parent
LIBRARY = BUILD / "lib" / "liblodax_python_user.so"
HOST = BUILD / "python-test" / "libpyfuncs_test_host.so"

# Run in an interpreter of its own, so the library and its stand-in host
# body never load into the test run itself.
SCENARIO = textwrap.dedent("""
    import ctypes, os, signal, sys

    host = ctypes.CDLL({host!r}, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    set_param = host.pyfuncs_test_set_param
    set_param.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    program_name = ctypes.pythonapi.Py_GetProgramName
    program_name.restype = ctypes.c_wchar_p

    marker = object()
    sys.pyfuncs_marker = marker
    name_before = program_name()
    handler_before = signal.getsignal(signal.SIGINT)

    library = ctypes.CDLL({library!r})
    entry = library.python_function_table_entry
    entry.restype = ctypes.c_void_p
    table = entry()
    assert table == ctypes.addressof(ctypes.c_char.in_dll(library, "python_function_table"))
    assert sys.pyfuncs_marker is marker
    assert program_name() == name_before != "varkel", program_name()
    assert signal.getsignal(signal.SIGINT) is handler_before

    # CDLL calls run with the interpreter lock released: the library must
    # take it itself.  A Python error left pending would surface here as a
    # SystemError of the call.
    set_param(b"LODAX_USER_PYTHON_MODULES", None)
    library.preimport_user_python_modules()
    assert "pyfuncs_fine" not in sys.modules

    set_param(b"LODAX_USER_PYTHON_MODULES", b"pyfuncs_broken, pyfuncs_absent,pyfuncs_fine")
    library.preimport_user_python_modules()
    assert "pyfuncs_fine" in sys.modules
    assert "pyfuncs_broken" not in sys.modules
    print("done")
""")


def test_running_interpreter_is_kept_and_preimport_goes_past_failures(tmp_path):
    (tmp_path / "pyfuncs_fine.py").write_text("VALUE = 1\n")
    (tmp_path / "pyfuncs_broken.py").write_text("raise ImportError('never imports')\n")
    script = SCENARIO.format(host=str(HOST), library=str(LIBRARY))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={"PYTHONPATH": str(tmp_path), "PATH": "/usr/bin:/bin"},
                          cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout == "done\n"


def _dynamic_symbols(*options):
    """The demangled names nm lists (after the address, if any, and the type)."""
    listing = subprocess.run(["nm", "-D", "-C", *options, str(LIBRARY)], capture_output=True,
                             text=True, check=True).stdout
    return [re.match(r"\s*(?:[0-9a-f]+\s+)?\S\s+(.*)", line).group(1)
            for line in listing.splitlines() if line.strip()]


def test_library_leaves_the_body_to_its_host():
    defined = _dynamic_symbols("--defined-only")
    undefined = _dynamic_symbols("--undefined-only")
    ours = {"python_function_table", "python_function_table_entry",
            "preimport_user_python_modules", "python_invoke"}
    assert ours <= set(defined)
    # No copy of the expression library, the configuration or the log.
    assert not [name for name in defined if name.startswith(("lodax::", "param_", "varkel_"))]
    for needed in ("param_get_string", "varkel_dprintf", "lodax::SetLibraryError(",
                   "lodax::LodaxUnParser::Print(", "StringList::StringList("):
        assert [name for name in undefined if name.startswith(needed)], needed
