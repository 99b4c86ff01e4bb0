# The Submit class: a submit description as a mapping, its QUEUE arguments
# and inline items, expansion and its text forms.  Nothing here talks to a
# daemon.
import pytest


def test_empty_text_is_an_empty_description(varkel):
    for made in (varkel.Submit(), varkel.Submit("")):
        assert len(made) == 0 and made.keys() == [] and made.getQArgs() == "" and str(made) == ""


def test_two_lines_hold_two_keys_and_defaults_stay_unlisted(varkel):
    s = varkel.Submit("executable = a.exe\narguments = x\n")
    assert len(s) == 2
    assert sorted(k.lower() for k in s.keys()) == ["arguments", "executable"]
    assert sorted(k.lower() for k in s) == ["arguments", "executable"]
    assert sorted(s.values()) == ["a.exe", "x"]
    assert sorted((k.lower(), v) for k, v in s.items()) == [("arguments", "x"), ("executable", "a.exe")]
    assert s["IsWindows"] == "0"
    assert s.expand("Process") == "0"
    assert s["Executable"] == "a.exe"  # keys ignore case
    assert s.get(self="ARGUMENTS", default="d") == "x"


def test_queue_statement_and_inline_items(varkel):
    s = varkel.Submit("executable = a.exe\nqueue 3\n")
    assert s.getQArgs() == "3"
    assert str(s).endswith("queue 3")
    assert len(s) == 1

    items = varkel.Submit("executable = a.exe\nqueue name from (\nx\ny\n)\n")
    assert items.getQArgs() == "name from ("
    assert [k.lower() for k in items.keys()] == ["executable"]


@pytest.mark.parametrize("steps, qargs", [
    ([("queue 5", None)], "5"),
    ([("queue 5", None), ("5", None)], "5"),
    ([("queue 5", None), ("6", None)], "6"),
    ([("queue 5", None), ("", None)], ""),
    ([("queue 5", None), ("7\n", ValueError)], "5"),
])
def test_set_qargs(varkel, steps, qargs):
    s = varkel.Submit("executable = a.exe\nqueue 2\n")
    for text, error in steps:
        if error is None:
            s.setQArgs(text)
        else:
            with pytest.raises(error, match="^QArgs cannot contain a newline character$"):
                s.setQArgs(text)
    assert s.getQArgs() == qargs


def test_update_sources(varkel):
    expected = [("a", "1"), ("b", "2")]
    other = varkel.Submit({"a": "1", "b": "2"})
    for source in ({"a": "1", "b": "2"}, [("a", "1"), ("b", "2")], other):
        s = varkel.Submit()
        s.update(source)
        assert sorted((k.lower(), v) for k, v in s.items()) == expected
    with pytest.raises(ValueError, match="^Must provide a dictionary-like object to update\\(\\)$"):
        varkel.Submit().update(5)
    with pytest.raises(TypeError):
        varkel.Submit().update([["a", "1"]])
    partial = varkel.Submit()
    with pytest.raises(TypeError):
        partial.update([("a", "1"), ("b", 2)])
    assert [k.lower() for k in partial.keys()] == ["a"]


def test_mapping_choices(varkel):
    s = varkel.Submit("executable = a.exe\n")
    assert s.get("missing") is None
    assert s.setdefault("Foo", "1") == "1"
    assert s.setdefault("foo", "2") == "1"
    s["bar"] = "$(Foo)x"
    assert s.expand("bar") == "1x"
    assert s.expand("nothing") == ""
    del s["bar"]
    assert "bar" not in [k.lower() for k in s.keys()] and len(s) == 2
    with pytest.raises(KeyError, match="bar"):
        s["bar"]
    with pytest.raises(KeyError, match="missing"):
        del s["missing"]


def test_repr_is_the_quoted_text(varkel):
    s = varkel.Submit("executable = a.exe\nqueue 3\n")
    assert repr(s) == repr(str(s))
    assert str(s) == "executable = a.exe\nqueue 3"


def test_a_queue_statement_in_an_include_is_refused(varkel, tmp_path):
    included = tmp_path / "inc"
    included.write_text("queue 2\n")
    with pytest.raises(RuntimeError, match="Queue statement not allowed in include file or command"):
        varkel.Submit("include : %s\n" % included)


@pytest.mark.parametrize("removed", ["alpha", "delta", "kilo"])
def test_a_removed_key_leaves_the_sorted_table_whole(varkel, removed):
    # Stepping the jobs sorts the key table; a key removed after that must
    # take its slot out of the sorted part too, or keys set later land in
    # the part that is binary-searched and cannot be found.
    s = varkel.Submit({"alpha": "1", "delta": "2", "kilo": "3", "executable": "/bin/true"})
    list(s.jobs(1))
    del s[removed]
    for name in ("bravo", "echo", "lima", "zulu", "charlie"):
        s[name] = name.upper()
        assert s[name] == name.upper()
    s["echo"] = "again"
    keys = [k.lower() for k in s.keys()]
    assert len(keys) == len(set(keys)) == len(s) == 8
    assert removed not in keys and s["echo"] == "again"
    list(s.jobs(1))
    assert sorted(k.lower() for k in s.keys()) == sorted(keys)
