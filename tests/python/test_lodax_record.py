# The Lodax class: a record seen as a mutable mapping.
import pytest

import lodax


@pytest.fixture
def record():
    return lodax.Lodax("[ a = 1; b = a + 1; l = { 1, 2 }; r = [ q = 3 ] ]")


def test_constructors():
    assert len(lodax.Lodax()) == 0
    assert lodax.Lodax({"x": 1, "y": "s"})["y"] == "s"
    with pytest.raises(SyntaxError, match=r"^Unable to parse string into a Lodax\.$"):
        lodax.Lodax("[ a = ")
    with pytest.raises(ValueError, match="^Unable to insert value into lodax for key $"):
        lodax.Lodax({"": 1})
    with pytest.raises(TypeError):
        lodax.Lodax({1: 1})


def test_reading_values_and_expressions(record):
    assert record["a"] == 1
    b = record["b"]
    assert isinstance(b, lodax.ExprTree) and repr(b) == "a + 1"
    assert record["l"] == [1, 2]
    assert isinstance(record["r"], lodax.Lodax) and record["r"]["q"] == 3
    assert record.eval("a") == 1
    assert repr(record.lookup("a")) == "1"
    assert isinstance(record.lookup("l"), lodax.ExprTree)
    for method in (record.__getitem__, record.eval, record.lookup):
        with pytest.raises(KeyError) as raised:
            method("missing")
        assert raised.value.args == ("missing",)


def test_eval_resolves_references_in_the_record():
    record = lodax.Lodax("[ a = 2; b = a; c = b * 10 ]")
    assert record.eval("c") == 20
    assert isinstance(record["c"], lodax.ExprTree)


def test_names_are_case_insensitive():
    record = lodax.Lodax()
    record["Foo"] = 4
    assert "foo" in record
    assert record["FOO"] == 4
    assert list(record) == ["Foo"]
    del record["fOO"]
    assert "Foo" not in record
    del record["never there"]


def test_storing_values_and_expressions():
    record = lodax.Lodax()
    record["s"] = "a + 1"
    assert record["s"] == "a + 1"
    record["e"] = lodax.ExprTree("a + 1")
    assert repr(record.lookup("e")) == "a + 1"
    with pytest.raises(AttributeError) as raised:
        record[""] = 1
    assert raised.value.args == ("",)
    with pytest.raises(TypeError, match=r"^Unknown Lodax value type\.$"):
        record["n"] = None


def test_get(record):
    assert record.get("missing") is None
    fallback = object()
    assert record.get("missing", fallback) is fallback
    assert record.get("a") == 1
    assert record.get("l") == [1, 2]
    assert repr(record.get("b")) == "a + 1"
    with pytest.raises(TypeError):
        record.get("a", default=3)


def test_setdefault(record):
    five = 5
    assert record.setdefault("n", five) is five
    assert record.setdefault("n", 6) == 5
    # A list is value-like for reading but not a literal here.
    assert isinstance(record.setdefault("l", 0), lodax.ExprTree)
    assert record.setdefault("a", 0) == 1
    with pytest.raises(AttributeError):
        record.setdefault("", 1)


def test_setdefault_none_is_refused_by_conversion():
    # None has no counterpart in the language: storing it raises.
    with pytest.raises(TypeError, match=r"^Unknown Lodax value type\.$"):
        lodax.Lodax().setdefault("m")


def test_update_from_every_kind_of_source():
    record = lodax.Lodax()
    record.update({"a": 1})
    record.update([("b", 2)])
    record.update(lodax.Lodax("[ c = x + 1 ]"))
    record.update(iter([("d", "four")]))
    assert (record["a"], record["b"], record["d"]) == (1, 2, "four")
    assert repr(record.lookup("c")) == "x + 1"


def test_update_errors_keep_what_was_stored():
    record = lodax.Lodax()
    with pytest.raises(ValueError, match=r"^Must provide a dictionary-like object to update\(\)$"):
        record.update(5)
    with pytest.raises(TypeError):
        record.update([["a", 1]])
    with pytest.raises(TypeError):
        record.update([("ok", 1), (2, 1)])
    assert record["ok"] == 1
    with pytest.raises(AttributeError):
        record.update([("", 1)])


def test_update_with_items_that_never_end():
    class Loop:
        def items(self):
            return self

    with pytest.raises(RecursionError):
        lodax.Lodax().update(Loop())


def test_flatten():
    record = lodax.Lodax("[ a = 1 ]")
    assert record.flatten("a + 1") == "a + 1"
    assert record.flatten(7) == 7
    assert record.flatten(lodax.Attribute("a")) == 1
    assert record.flatten(lodax.ExprTree("a * 3 + 1")) == 4
    residual = record.flatten(lodax.ExprTree("a * 3 + zz"))
    assert isinstance(residual, lodax.ExprTree)
    assert repr(residual) == "3 + zz"
    del record
    assert repr(residual) == "3 + zz"


def test_references(record):
    assert record.externalRefs(lodax.ExprTree("a + zz")) == ["zz"]
    assert record.internalRefs(lodax.ExprTree("a + zz")) == ["a"]
    assert record.externalRefs(lodax.ExprTree("Y + x + y + other.z")) == ["other.z", "x", "Y"]
    assert record.internalRefs("a") == []


def test_iteration_yields_own_attributes_in_one_order(record):
    keys = list(record.keys())
    assert sorted(keys) == ["a", "b", "l", "r"]
    assert list(record) == keys
    values = list(record.values())
    items = list(record.items())
    assert [name for name, _ in items] == keys
    assert values[keys.index("a")] == 1
    assert repr(values[keys.index("b")]) == "a + 1"
    assert len(record) == 4


def test_iteration_survives_changes_to_the_record():
    record = lodax.Lodax({"a%d" % i: i for i in range(20)})
    seen = []
    for name, value in record.items():
        seen.append(name)
        # Remove half of the rest and grow the table past a rehash.
        for other in list(record.keys())[::2]:
            if other not in seen:
                del record[other]
        for i in range(50):
            record["new%d_%d" % (len(seen), i)] = i
        assert name in record and value == int(name[1:])
    assert 1 < len(seen) < 20
    assert len(set(seen)) == len(seen)
    assert all(name.startswith("a") for name in seen)


def test_chained_attributes_are_found_but_not_iterated():
    # A record value nested in a list keeps no parent: its copy stands alone.
    copy = lodax.ExprTree("[ a = 1; b = [ c = a ] ]").eval()["b"]
    assert list(copy) == ["c"]


def test_json_form():
    import json

    record = lodax.Lodax('[ a = 1; s = "x"; l = { 1, 2 } ]')
    assert json.loads(record.printJson()) == {"a": 1, "s": "x", "l": [1, 2]}


def test_text_forms(record):
    assert "\n" not in repr(record)
    assert lodax.Lodax(repr(record))["a"] == 1
    assert str(record).count("\n") > 4
    old = lodax.Lodax("[ a = 1; s = \"x\" ]").printOld()
    assert sorted(old.splitlines()) == ["a = 1", 's = "x"']


def test_matching():
    job = lodax.Lodax("[ Memory = 100; Requirements = other.Disk > 10 ]")
    machine = lodax.Lodax("[ Disk = 50; Requirements = other.Memory > 1000 ]")
    # matches: the argument's requirements, seen from this record.
    assert job.matches(machine) is False
    assert machine.matches(job) is True
    assert job.symmetricMatch(machine) is False
    machine["Requirements"] = lodax.ExprTree("other.Memory >= 100")
    assert job.symmetricMatch(machine) is True
    # Both records come back unchanged and usable afterwards.
    assert job.eval("Memory") == 100 and machine.eval("Disk") == 50
    assert lodax.Lodax("[ Requirements = true ]").matches(lodax.Lodax()) is False
    with pytest.raises(TypeError):
        job.matches({"Requirements": True})


def test_matching_a_record_with_itself_gives_its_scope_back():
    record = lodax.Lodax("[ x = 1; Requirements = other.x == 1 ]")
    assert record.symmetricMatch(record) is True
    # A name the record lacks is looked for outward from the record: its
    # parent scope must be its own again, not the dropped match record's.
    record["y"] = lodax.ExprTree("x + nowhere")
    assert record.eval("y") == lodax.Value.Undefined
    assert record.eval("Requirements") == lodax.Value.Undefined
