"""The varkel module's entry: what importing it gives, and how it fails,
its kind enumerations and enable_lodax_extensions."""
import pathlib
import shutil
import subprocess
import warnings

import pytest

import lodax

# Registrar order of the first registrars; the others add their names
# between these.
REGISTRATION_ORDER = ["__doc__", "version", "platform", "reload_config", "_Param", "param",
                      "DaemonTypes", "AdTypes", "enable_lodax_extensions"]


def user_doc(function):
    """The text a function's author wrote, without the lines the module
    adds (the summary line and the signature before it): the lines indented
    beneath the signature."""
    lines = function.__doc__.split("\n")
    start = next(i for i, line in enumerate(lines) if line.startswith("    "))
    end = lines.index("", start) if "" in lines[start:] else len(lines)
    return "\n".join(line[4:] for line in lines[start:end])


def test_module_documentation(varkel):
    assert varkel.__doc__ == "Utilities for interacting with the Varkel system."
    docs = {"enable_lodax_extensions": "Register the Varkel-specific extensions to the Lodax library.",
            "version": "Returns the version of Varkel this module is linked against.",
            "platform": "Returns the platform of Varkel this module is running on.",
            "reload_config": "Reload the Varkel configuration from disk."}
    for name, doc in docs.items():
        assert user_doc(getattr(varkel, name)) == doc, name
    assert user_doc(varkel._Param.get) == (
        "Returns the value associated with the key; if the key is not a defined parameter, returns the "
        "default argument.  Default is None.")
    assert varkel.param.__doc__ == "A dictionary-like object containing the Varkel configuration."


def test_names_in_registrar_order(varkel):
    names = [name for name in vars(varkel) if name in REGISTRATION_ORDER]
    assert names == REGISTRATION_ORDER


def test_version_and_platform_markers(varkel):
    version = varkel.version()
    assert version.startswith("$VarkelVersion: 8.8.9 ") and " BuildID: " in version
    assert version.endswith(" $")
    platform = varkel.platform()
    assert platform.startswith("$VarkelPlatform: ") and platform.endswith("_Linux $")


def test_version_attributes_are_the_package_version(varkel):
    # The number in the version marker is the one version of everything:
    # both modules' __version__, lodax.version() and the Debian package's.
    number = varkel.version().split()[1]
    assert varkel.__version__ == number
    assert lodax.__version__ == number
    assert lodax.version() == number
    build = pathlib.Path(lodax.__file__).resolve().parent.parent
    cpack = (build / "CPackConfig.cmake").read_text()
    assert 'set(CPACK_PACKAGE_VERSION "%s")' % number in cpack
    # The package's changelog and the manual page name the same one.
    assert (build / "package" / "changelog").read_text().startswith("varkel-client (%s) " % number)
    manual_title = (build / "package" / "multifetch.1").read_text().split("\n")[0]
    assert '"varkel-client %s"' % number in manual_title, manual_title


def test_reprs_say_which_daemon(varkel):
    at = lodax.Lodax({"MyAddress": "<127.0.0.1:9618?sock=x>"})
    cases = [
        (varkel.Collector("cm.example:9618, cm2.example"), "<Collector of 'cm.example:9618, cm2.example'>"),
        (varkel.Collector(["a:1", "b:2"]), "<Collector of 'a:1,b:2'>"),
        (varkel.Collector(), "<Collector of the configured pool>"),
        (varkel.Tovrin(at), "<Tovrin at '<127.0.0.1:9618?sock=x>'>"),
        (varkel.Negotiator(at), "<Negotiator at '<127.0.0.1:9618?sock=x>'>"),
        (varkel.Malvek(at), "<Malvek at '<127.0.0.1:9618?sock=x>'>"),
        (varkel.Malvek(), "<Malvek, local>"),
    ]
    for made, expected in cases:
        assert repr(made) == expected


def test_import_without_lodax_fails_and_leaves_nothing(tmp_path, run_python, varkel):
    # A folder holding varkel alone: lodax cannot be found.
    shutil.copy(varkel.__file__, tmp_path)
    child = run_python(
        "import sys\n"
        "try:\n"
        "    import varkel\n"
        "except ModuleNotFoundError as error:\n"
        "    print('missing', error.name)\n"
        "print('varkel' in sys.modules)\n",
        path=str(tmp_path))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["missing", "lodax", "False"]


def test_configuration_syntax_error_fails_the_import_and_the_interpreter_lives(tmp_path, run_python):
    config = tmp_path / "varkel_config"
    config.write_text("GOOD = 1\nif\n")
    child = run_python(
        "import sys\n"
        "for attempt in range(2):\n"
        "    try:\n"
        "        import varkel\n"
        "    except RuntimeError as error:\n"
        "        print('RuntimeError', 'Configuration Error' in str(error))\n"
        "print('varkel' in sys.modules, 'alive')\n",
        env={"VARKEL_CONFIG": str(config)})
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["RuntimeError", "True", "RuntimeError", "True", "False", "alive"]


def test_import_goes_on_without_a_global_configuration_source(run_python):
    child = run_python("import varkel\nprint(varkel.param['TEST_NOT_THERE'] if 'TEST_NOT_THERE' in "
                       "varkel.param else 'imported')\n",
                       env={"VARKEL_CONFIG": None})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "imported"


def test_records_cross_between_the_modules(varkel):
    record = lodax.Lodax({"Memory": 2048})
    record["Wanted"] = lodax.ExprTree("Memory * 2")
    carried = varkel._test_record_round_trip(record)
    assert type(carried) is lodax.Lodax
    assert carried is not record
    assert carried.eval("Wanted") == 4096          # evaluated by lodax
    assert varkel._test_evaluate(carried, "Wanted") == 4096   # by varkel's own library
    assert carried["CarriedBy"] == "varkel"
    assert "CarriedBy" not in record
    with pytest.raises(TypeError):
        varkel._test_record_round_trip(5)


@pytest.mark.parametrize("setting, action", [(None, "default"), ("true", "default"), ("false", "ignore")])
def test_enable_lodax_extensions_puts_its_filter_first(varkel, setting, action):
    saved = varkel.param.get("ENABLE_DEPRECATION_WARNINGS")
    if setting is not None:
        varkel.param["ENABLE_DEPRECATION_WARNINGS"] = setting
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert varkel.enable_lodax_extensions() is None
            first = warnings.filters[0]
            assert first[0] == action
            assert first[1].pattern == "Lodax Deprecation:.*"
            assert first[2] is DeprecationWarning
            assert first[3].pattern == ".*"
            # The filter decides before the earlier "error" one.
            if action == "ignore":
                warnings.warn("Lodax Deprecation: old call", DeprecationWarning)
            else:
                with pytest.warns(DeprecationWarning, match="^Lodax Deprecation:"):
                    warnings.warn("Lodax Deprecation: old call", DeprecationWarning)
    finally:
        varkel.param["ENABLE_DEPRECATION_WARNINGS"] = str(saved).lower() if saved is not None else "true"


DAEMON_TYPES = [("None", 0), ("Any", 1), ("Master", 2), ("Tovrin", 3), ("Malvek", 4), ("Collector", 5),
                ("Negotiator", 6), ("HAD", 17), ("Generic", 18), ("Pemrod", 13)]
AD_TYPES = [("None", -1), ("Any", 10), ("Generic", 15), ("Malvek", 0), ("MalvekPrivate", 5), ("Tovrin", 1),
            ("Master", 2), ("Collector", 7), ("Negotiator", 13), ("Submitter", 6), ("Grid", 19), ("HAD", 14),
            ("License", 8), ("Pemrod", 16), ("Defrag", 22), ("Accounting", 23)]


@pytest.mark.parametrize("enum_name, members", [("DaemonTypes", DAEMON_TYPES), ("AdTypes", AD_TYPES)])
def test_kind_enumerations(varkel, enum_name, members):
    enum = getattr(varkel, enum_name)
    for name, value in members:
        assert int(getattr(enum, name)) == value, name
    assert list(enum.names) == [name for name, _ in members]
    # Members stay inside their enumeration (the module's own names, such
    # as the class Collector, are something else).
    assert not any(vars(varkel).get(name) is getattr(enum, name) for name, _ in members)


def test_kinds_without_a_member_pass_through(varkel):
    assert int(getattr(varkel.AdTypes, "None")) == -1
    assert int(varkel.DaemonTypes.Pemrod) == 13
    assert int(varkel.AdTypes(9)) == 9
    assert int(varkel.DaemonTypes(7)) == 7


def test_the_entry_is_the_only_function_exported(varkel):
    # The body is linked in with hidden visibility; nothing of ours but the
    # entry reaches the dynamic symbol table.
    listing = subprocess.run(["/usr/bin/nm", "-D", "--defined-only", varkel.__file__], capture_output=True,
                             text=True, check=True).stdout
    functions = [line.split()[-1] for line in listing.splitlines() if line.split()[1] == "T"]
    assert functions == ["PyInit_varkel"]


def test_the_deliverable_carries_no_test_functions(varkel, run_python):
    # The tests run the test build of the module; the one beside lodax, which
    # is installed, has none of its _test_ functions.
    deliverable = pathlib.Path(lodax.__file__).resolve().parent
    assert pathlib.Path(varkel.__file__).resolve().parent != deliverable
    assert callable(varkel._test_noop)
    child = run_python("import varkel\n"
                       "print(varkel.__file__)\n"
                       "print([name for name in dir(varkel) if name.startswith('_test')])\n",
                       path=str(deliverable))
    assert child.returncode == 0, child.stderr
    where, names = child.stdout.splitlines()
    assert pathlib.Path(where).resolve().parent == deliverable
    assert names == "[]"


@pytest.mark.parametrize("make", ["varkel.Tovrin()", "varkel.Collector().locate(varkel.DaemonTypes.Tovrin)"])
def test_a_local_daemon_not_found_names_the_address_file_it_tried(varkel, tmp_path, make):
    missing = tmp_path / "no-such-address-file"
    saved = varkel.param.get("TOVRIN_ADDRESS_FILE")
    varkel.param["TOVRIN_ADDRESS_FILE"] = str(missing)
    try:
        with pytest.raises(RuntimeError) as raised:
            eval(make)
    finally:
        varkel.param["TOVRIN_ADDRESS_FILE"] = saved or ""
    assert str(raised.value) == ("Unable to locate local daemon: Can't find address for local tovrin "
                                 "(TOVRIN_ADDRESS_FILE = %s: No such file or directory)" % missing)
