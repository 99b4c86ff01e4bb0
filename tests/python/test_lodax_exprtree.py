# The ExprTree class: construction, evaluation with and without a scope,
# numeric and truth conversions, subscripting, text forms, the builders
# Attribute and Function, and the operator methods.
import gc

import pytest

import lodax

E = lodax.ExprTree


def test_construction_from_text():
    assert repr(E("a  +  1")) == "a + 1"
    with pytest.raises(SyntaxError, match=r"^Unable to parse string into a Lodax\.$"):
        E("a +")
    with pytest.raises(TypeError):
        E()


def test_evaluated_operations():
    tree = E("1 + 2")
    assert tree.eval() == 3
    assert (int(tree), float(tree), bool(tree)) == (3, 3.0, True)
    assert repr(lodax.Literal(tree)) == "3"
    assert repr(tree) == "1 + 2"
    assert (lodax.Attribute("a") * 2 + 1).eval(lodax.Lodax("[ a = 4 ]")) == 9
    assert not (E("2") < 1)
    assert (E("2") > 1)


def test_eval_with_scope_records_and_other_scopes():
    tree = lodax.Attribute("a") + 1
    assert tree.eval(lodax.Lodax("[ a = 2 ]")) == 3
    assert tree.eval(5) == lodax.Value.Undefined
    assert tree.eval({"a": 2}) == 3
    tree = lodax.Attribute("a")
    assert tree.eval(lodax.Lodax("[ a = 2 ]")) == 2
    assert tree.eval(5) == lodax.Value.Undefined
    assert tree.eval(None) == lodax.Value.Undefined
    assert tree.eval() == lodax.Value.Undefined


def test_eval_with_scope_puts_the_parent_scope_back():
    record = lodax.Lodax("[ a = 1; b = a ]")
    b = record.lookup("b")
    assert b.eval() == 1
    assert b.eval(lodax.Lodax("[ a = 7 ]")) == 7
    assert b.eval() == 1
    # The caller's scope record is copied, never changed.
    scope = lodax.Lodax("[ a = 3 ]")
    b.eval(scope)
    assert dict(scope.items()) == {"a": 3}


@pytest.mark.parametrize(
    "text, as_int, as_float, truth",
    [
        ("3", 3, 3.0, True),
        ("true", 1, 1.0, True),
        ("false", 0, 0.0, False),
        ("-2.75", -2, -2.75, True),
        ('" 12"', 12, 12.0, True),
        ('""', 0, 0.0, False),
    ],
)
def test_numbers_and_truth(text, as_int, as_float, truth):
    tree = E(text)
    assert int(tree) == as_int and type(int(tree)) is int
    assert float(tree) == as_float
    assert bool(tree) is truth


@pytest.mark.parametrize(
    "number, text, message",
    [
        (int, '"12 "', "Unable to convert string to integer."),
        (int, '"9' + "9" * 19 + '"', "Overflow when converting to integer."),
        (int, '"-9' + "9" * 19 + '"', "Underflow when converting to integer."),
        (int, "undefined", "Unable to convert expression to numeric type."),
        (int, "{ 1 }", "Unable to convert expression to numeric type."),
        # float() says "integer" too: the messages are the module's own.
        (float, '"1e999"', "Overflow when converting to integer."),
        (float, '"1e-999"', "Underflow when converting to integer."),
        (float, '"1.5x"', "Unable to convert string to integer."),
        (float, "error", "Unable to convert expression to numeric type."),
    ],
)
def test_number_errors(number, text, message):
    with pytest.raises(ValueError) as raised:
        number(E(text))
    assert str(raised.value) == message


def test_numbers_of_an_attribute_use_its_record():
    record = lodax.Lodax('[ a = 6; b = a / 4.0; s = strcat("4", "2") ]')
    assert int(record.lookup("b")) == 1
    assert float(record.lookup("b")) == 1.5
    assert int(record.lookup("s")) == 42


def test_truth_of_undefined_and_error():
    assert not E("undefined")
    assert not lodax.Attribute("nowhere")
    with pytest.raises(RuntimeError, match=r"^Unable to evaluate expression\.$"):
        bool(E("error"))


def test_list_subscripts():
    tree = E("{ 1, 2, 3 }")
    assert (tree[0], tree[-1], tree[2], tree[-3]) == (1, 3, 3, 1)
    for index in (3, -4):
        with pytest.raises(IndexError, match="^list index out of range$"):
            tree[index]
    with pytest.raises(TypeError):
        tree["0"]


def test_list_element_that_is_not_value_like_stays_an_expression():
    tree = E("{ a, 2 }")
    element = tree[0]
    assert isinstance(element, E) and repr(element) == "a"
    del tree
    gc.collect()
    assert repr(element) == "a"


def test_literal_subscripts_use_python_subscription():
    assert E('"hello"')[0] == "h"
    assert E('"hello"')[-1] == "o"
    with pytest.raises(TypeError):
        E("5")[0]


def test_other_expressions_are_evaluated_before_subscription():
    inner = '[ s = "abc"; l = { 1, x }; n = 4 ]'
    assert E(inner + ".s")[1] == "b"
    assert E(inner + ".l")[0] == 1
    element = E(inner + ".l")[-1]
    assert isinstance(element, E) and repr(element) == "x"
    with pytest.raises(IndexError, match="^list index out of range$"):
        E(inner + ".l")[2]
    with pytest.raises(TypeError, match=r"^Lodax expression is unsubscriptable\.$"):
        E(inner + ".n")[0]
    # A reference is evaluated without its record: it is undefined there.
    with pytest.raises(TypeError, match=r"^Lodax expression is unsubscriptable\.$"):
        lodax.Lodax("[ t = s ]").lookup("t")[0]


def test_get_builds_a_subscript_without_evaluating():
    tree = E("{ 10, 20 }")
    built = tree._get(0)
    assert repr(built) == "{ 10,20 }[0]"
    assert repr(tree) == "{ 10,20 }"


def test_str_is_indented_and_repr_is_one_line():
    tree = E("[ b = { 1, 2 } ]")
    assert str(tree).count("\n") > 3
    assert repr(tree) == "[ b = { 1,2 } ]"


def test_attribute_and_function_builders():
    assert repr(lodax.Attribute("a")) == "a"
    assert lodax.Attribute("a").eval(lodax.Lodax("[ a = 5 ]")) == 5
    call = lodax.Function("strcat", "x", "y")
    assert repr(call) == 'strcat("x","y")'
    assert call.eval() == "xy"
    assert lodax.Function("size", [1, 2, 3]).eval() == 3
    assert lodax.Function("noSuchFunction", 1).eval() == lodax.Value.Error
    assert repr(lodax.Function("f", 1, key="ignored")) == "f(1)"
    with pytest.raises(TypeError):
        lodax.Function()
    with pytest.raises(TypeError):
        lodax.Function(3)


FORWARD = [
    ("__lt__", " < "), ("__le__", " <= "), ("__ne__", " != "), ("__eq__", " == "),
    ("__ge__", " >= "), ("__gt__", " > "), ("is_", " is "), ("isnt_", " isnt "),
    ("__add__", " + "), ("__sub__", " - "), ("__mul__", " * "), ("__div__", " / "),
    ("__mod__", " % "), ("or_", " || "), ("and_", " && "), ("__or__", " | "),
    ("__xor__", " ^ "), ("__and__", " & "), ("__lshift__", " << "), ("__rshift__", " >> "),
]
REFLECTED = [
    ("__radd__", " + "), ("__rsub__", " - "), ("__rmul__", " * "), ("__rdiv__", " / "),
    ("__rmod__", " % "), ("__ror__", " | "), ("__rxor__", " ^ "), ("__rand__", " & "),
    ("__rlshift__", " << "), ("__rrshift__", " >> "),
]


@pytest.mark.parametrize("method, operator", FORWARD)
def test_forward_operators_put_this_expression_left(method, operator):
    built = getattr(lodax.Attribute("a"), method)(1)
    assert isinstance(built, E)
    assert repr(built) == "a" + operator + "1"


@pytest.mark.parametrize("method, operator", REFLECTED)
def test_reflected_operators_put_the_operand_left(method, operator):
    assert repr(getattr(lodax.Attribute("a"), method)(1)) == "1" + operator + "a"


def test_python_operators_and_mirrored_comparisons():
    a = lodax.Attribute("a")
    assert repr(a + 1) == "a + 1"
    assert repr(1 + a) == "1 + a"
    assert repr(5 < E("e")) == "e > 5"
    assert isinstance(a == a, E)
    assert repr(a & 3) == "a & 3"
    with pytest.raises(TypeError):
        a / 2  # only __div__ and __rdiv__ exist


def test_operands_that_do_not_convert():
    with pytest.raises(TypeError, match=r"^Unknown Lodax value type\.$"):
        lodax.Attribute("a") + None


def test_built_expressions_are_independent_of_their_operands():
    record = lodax.Lodax("[ a = { 1 } ]")
    left = record.lookup("a")
    built = left + [2]
    record["a"] = 0
    del record, left
    gc.collect()
    assert repr(built) == "{ 1 } + { 2 }"


def test_same_as():
    assert E("a + 1").sameAs(E("a  +  1"))
    assert not E("a + 1").sameAs(E("a - 1"))
    with pytest.raises(TypeError):
        E("a").sameAs("a")
