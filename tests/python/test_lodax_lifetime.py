# Lifetime ties: an expression handed out by reference keeps its owner
# alive; and a second module shares the registered types.
import gc
import weakref

import pytest

import lodax
import lodax_share_test


def dropped(make):
    """Calls make(record) on a fresh record, drops the record, collects."""
    record = lodax.Lodax("[ a = 1; b = a + 1; l = { x, 2 } ]")
    result = make(record)
    del record
    gc.collect()
    return result


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda r: r.lookup("b"), "a + 1"),
        (lambda r: r["b"], "a + 1"),
        (lambda r: r.get("b"), "a + 1"),
        (lambda r: r.setdefault("b", 0), "a + 1"),
        (lambda r: r.setdefault("l", 0), "{ x,2 }"),
        (lambda r: [v for v in r.values() if isinstance(v, lodax.ExprTree)][0], "a + 1"),
        (lambda r: [v for k, v in r.items() if k == "b"][0], "a + 1"),
        (lambda r: r.lookup("l")[0], "x"),
        (lambda r: r.lookup("l")._get(1), "{ x,2 }[1]"),
    ],
)
def test_expression_from_a_dropped_record_stays_usable(make, text):
    expr = dropped(make)
    assert repr(expr) == text
    assert str(expr)


def test_reference_from_a_dropped_record_still_evaluates_in_it():
    record = lodax.Lodax("[ a = 1; b = a; l = { a, 2 } ]")
    b = record.lookup("b")
    element = record.lookup("l")[0]
    del record
    gc.collect()
    assert b.eval() == 1
    assert int(b) == 1 and bool(b)
    assert repr(element) == "a"


def test_the_record_goes_when_its_last_reference_goes():
    record = lodax.Lodax("[ b = a + 1 ]")
    alive = weakref.ref(record)
    expr = record.lookup("b")
    del record
    gc.collect()
    assert alive() is not None
    del expr
    gc.collect()
    assert alive() is None


def test_iterator_keeps_its_record():
    record = lodax.Lodax("[ a = 1; b = x ]")
    alive = weakref.ref(record)
    values = record.values()
    del record
    gc.collect()
    assert alive() is not None
    assert len(list(values)) == 2
    del values
    gc.collect()
    assert alive() is None


def test_plain_values_are_not_tied():
    record = lodax.Lodax("[ a = 1 ]")
    alive = weakref.ref(record)
    value = record["a"]
    del record
    gc.collect()
    assert alive() is None and value == 1


def test_other_module_returns_records_of_this_class():
    record = lodax_share_test.make_record()
    assert type(record) is lodax.Lodax
    assert record["Origin"] == "native"
    assert record.eval("Count") == 3
    assert repr(record.lookup("Next")) == "Count + 1"
    record["Extra"] = 1
    assert lodax_share_test.count_attributes(record) == 4


def test_other_module_takes_the_callers_record_by_reference():
    record = lodax.Lodax("[ a = 1 ]")
    lodax_share_test.stamp(record, "Seen")
    assert record["Seen"] is True
    with pytest.raises(TypeError):
        lodax_share_test.stamp({"a": 1}, "Seen")


def test_other_module_returns_expressions_of_this_class():
    expr = lodax_share_test.make_expression("a + 1")
    assert type(expr) is lodax.ExprTree
    assert repr(expr + 2) == "a + 1 + 2"


def test_expression_outlives_its_attribute_being_replaced_or_deleted():
    record = lodax.Lodax("[ a = 1; b = a; l = { a, 2 } ]")
    b = record.lookup("b")
    element = record.lookup("l")[0]
    values = list(record.values())
    record["b"] = 5
    record["l"] = 0
    record.update({"a": 7})
    del record["b"]
    gc.collect()
    assert repr(b) == "a" and repr(element) == "a"
    # Still evaluated in the record, which now holds a = 7.
    assert b.eval() == 7
    assert [repr(v) for v in values if isinstance(v, lodax.ExprTree)] == ["a"]


def test_other_module_takes_records_as_std_shared_ptr():
    assert lodax_share_test.held_by_std_shared_ptr(lodax.Lodax()) == 1
