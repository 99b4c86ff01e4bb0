# Conversions between Python objects and the expression language, both
# ways, in the order in which the cases decide.
import datetime
import gc

import pytest

import lodax
from plain_mapping import Mapping


def stored(value):
    """The expression a record stores for a Python value, as text."""
    record = lodax.Lodax()
    record["x"] = value
    return repr(record.lookup("x"))


@pytest.mark.parametrize(
    "value, text",
    [
        (True, "true"),
        (False, "false"),
        (1, "1"),
        (-7, "-7"),
        (1.0, "1.000000000000000E+00"),
        ("a + 1", '"a + 1"'),
        (b"bytes", '"bytes"'),
        ([1, [2, 3]], "{ 1,{ 2,3 } }"),
        ((1, 2), "{ 1,2 }"),
        ((i for i in range(3)), "{ 0,1,2 }"),
        (lodax.Value.Error, "error"),
        (lodax.Value.Undefined, "undefined"),
    ],
)
def test_python_values_become_expressions(value, text):
    assert stored(value) == text


def test_dict_becomes_a_record():
    record = lodax.Lodax()
    record["r"] = {"A": 1, "B": "s", "C": {"D": [True]}}
    assert isinstance(record.lookup("r"), lodax.ExprTree)
    inner = record["r"]
    assert sorted(inner.keys()) == ["A", "B", "C"]
    assert (inner["A"], inner["B"]) == (1, "s")
    assert inner["C"]["D"] == [True]


def test_bool_is_not_taken_for_int_and_str_is_never_parsed():
    record = lodax.Lodax()
    record["b"] = True
    record["i"] = 1
    record["f"] = 1.0
    record["s"] = "1 + 2"
    assert record["b"] is True
    assert type(record["i"]) is int and record["i"] == 1
    assert type(record["f"]) is float
    assert record["s"] == "1 + 2"


def test_expression_operand_is_copied():
    tree = lodax.ExprTree("a")
    record = lodax.Lodax()
    record["x"] = tree
    del tree
    gc.collect()
    assert repr(record.lookup("x")) == "a"


def test_a_set_and_a_mapping_that_is_not_a_dict():
    assert stored({5}) == "{ 5 }"

    record = lodax.Lodax()
    record["m"] = Mapping({"q": 2})
    assert isinstance(record["m"], lodax.Lodax)
    assert record["m"]["q"] == 2


def test_a_record_converts_through_its_keys_and_items():
    source = lodax.Lodax("[a = 1; b = a]")
    record = lodax.Lodax()
    record["r"] = source
    copy = record["r"]
    assert copy["a"] == 1
    # b is not value-like: the copy holds a copy of its expression.
    assert repr(copy.lookup("b")) == "a"


@pytest.mark.parametrize(
    "value, error, text",
    [
        (None, TypeError, "Unknown Lodax value type."),
        (object(), TypeError, "Unknown Lodax value type."),
        ({1: 2}, TypeError, None),
        ({"": 2}, ValueError, "Unable to insert value into lodax for key "),
        (2**64, OverflowError, None),
    ],
)
def test_python_values_that_do_not_convert(value, error, text):
    record = lodax.Lodax()
    with pytest.raises(error) as raised:
        record["x"] = value
    if text is not None:
        assert str(raised.value) == text
    assert "x" not in record


def test_value_member_other_than_error_and_undefined():
    # Only Error and Undefined are named; any other code of the type fails.
    with pytest.raises(ValueError, match="^Unknown Lodax Value type.$"):
        lodax.Literal(lodax.Value(4))


def test_deep_nesting_and_cycles_fail_cleanly():
    nested = []
    for _ in range(100000):
        nested = [nested]
    cyclic_list = []
    cyclic_list.append(cyclic_list)
    cyclic_dict = {}
    cyclic_dict["self"] = cyclic_dict
    for value in (nested, cyclic_list, cyclic_dict):
        with pytest.raises(RecursionError):
            lodax.Literal(value)


def test_exceptions_of_the_object_propagate():
    def broken():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        stored(broken())


@pytest.mark.parametrize(
    "text, expected",
    [
        ("error", lodax.Value.Error),
        ("undefined", lodax.Value.Undefined),
        ("true", True),
        ("42", 42),
        ("2.5", 2.5),
        ('relTime("90")', 90.0),
        ('"text"', "text"),
        ("{ 1, 2.5, \"s\" }", [1, 2.5, "s"]),
    ],
)
def test_values_become_python_objects(text, expected):
    result = lodax.ExprTree(text).eval()
    assert result == expected
    assert type(result) is type(expected)


def test_list_values_keep_expressions_as_owned_copies():
    tree = lodax.ExprTree("{ 1, a }")
    result = tree.eval()
    del tree
    gc.collect()
    assert result[0] == 1
    assert isinstance(result[1], lodax.ExprTree)
    assert repr(result[1]) == "a"


def test_record_values_become_independent_copies():
    tree = lodax.ExprTree("[ a = 1; b = [ c = 2 ] ]")
    record = tree.eval()
    del tree
    gc.collect()
    assert isinstance(record, lodax.Lodax)
    assert record["a"] == 1
    assert record["b"]["c"] == 2


def test_text_that_is_not_utf8_raises_decode_error():
    record = lodax.Lodax()
    record["s"] = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        record["s"]


def test_datetime_is_read_as_local_wall_clock(local_zone):
    moment = datetime.datetime(2020, 1, 15, 12, 0, 0, 999)
    record = lodax.Lodax()
    record["t"] = moment
    # 12:00 five hours west of UTC is 17:00 UTC.
    assert "2020-01-15T17:00:00" in repr(record.lookup("t"))
    assert record["t"] == moment.replace(microsecond=0)
    summer = datetime.datetime(2020, 7, 1, 8, 30)
    record["t"] = summer
    assert "2020-07-01T12:30:00" in repr(record.lookup("t"))
    assert record["t"] == summer


def test_time_zone_of_a_datetime_takes_no_part(local_zone):
    aware = datetime.datetime(2020, 1, 15, 12, 0, tzinfo=datetime.timezone.utc)
    assert "2020-01-15T17:00:00" in stored(aware)


def test_absolute_time_with_offset_gives_local_naive_datetime(local_zone):
    result = lodax.ExprTree('absTime("2020-01-15T17:00:00+01:00")').eval()
    assert result == datetime.datetime(2020, 1, 15, 11, 0)
    assert result.tzinfo is None


def test_literal_folds_values_and_refuses_lists():
    assert repr(lodax.Literal("1 + 2")) == '"1 + 2"'
    assert repr(lodax.Literal(7)) == "7"
    assert repr(lodax.Literal(lodax.ExprTree('"x"'))) == '"x"'
    with pytest.raises(ValueError, match="^Unable to convert expression to literal$"):
        lodax.Literal([1, 2])
    with pytest.raises(ValueError, match="^Unable to convert expression to literal$"):
        lodax.Literal({"a": 1})


def test_literal_of_an_attribute_reference_folds_to_its_value():
    record = lodax.Lodax("[ a = 4; b = a ]")
    assert repr(lodax.Literal(record.lookup("b"))) == "4"
    assert repr(lodax.Literal(lodax.Attribute("nowhere"))) == "undefined"


@pytest.mark.parametrize("text", [
    "absTime(99999999999999)",       # beyond year 9999
    "absTime(-99999999999999)",      # before year 1
    "absTime(9223372036854775807)",  # beyond what time_t and localtime take
])
def test_absolute_time_beyond_datetime_is_a_value_error(local_zone, text):
    seconds = text[len("absTime("):-1]
    with pytest.raises(ValueError, match="^Absolute time of %s seconds since 1970 is outside "
                                         r"the range of datetime \(years 1 to 9999\)$" % seconds):
        lodax.ExprTree(text).eval()
