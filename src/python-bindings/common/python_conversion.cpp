// Conversions between Python objects and the expression language.  The
// cases of the Python-to-expression direction are tried in a fixed order,
// the first that applies deciding; see python_conversion.h for ownership.
#include "python-bindings/common/python_conversion.h"

#include <datetime.h>

#include <boost/python.hpp>
#include <memory>
#include <string>
#include <vector>

#include "lodax/expr_list.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/value.h"
#include "python-bindings/common/lodax_wrapper.h"

namespace bp = boost::python;

namespace {

// Bounds the nesting of one conversion by the interpreter's recursion limit.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) bp::throw_error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The datetime C API of this module's copy of the conversions.  Every
// module that links them has its own pointer, which stays null until that
// module imports the API; the conversions import it on first use, so a
// module that forgot to at start-up still raises instead of crashing.
void RequireDatetimeInterface() {
    if (PyDateTimeAPI) return;
    // The module is imported first on its own: the capsule's import puts an
    // ImportError in place of whatever stopped it (a Ctrl-C among them).
    bp::import("datetime");
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) bp::throw_error_already_set();
}

lodax::ExprTree* LiteralOf(const lodax::Value& value) {
    lodax::ExprTree* literal = lodax::Literal::CreateFromValue(value, lodax::Value::NO_FACTOR);
    if (!literal) throw std::bad_alloc();
    return literal;
}

std::string ByteString(PyObject* object) { return bp::extract<std::string>(object)(); }

// The instant of a datetime's fields read as local wall-clock time.
lodax::ExprTree* DatetimeToExpr(PyObject* object) {
    bp::object timetuple = bp::object(bp::handle<>(bp::borrowed(object))).attr("timetuple")();
    bp::object calendar = bp::import("calendar");
    long long secs = bp::extract<long long>(calendar.attr("timegm")(timetuple))();
    secs -= lodax::Literal::ZoneOffsetAt(secs);
    lodax::Value value;
    value.SetAbsTime(lodax::AbsTime{secs, 0});
    return LiteralOf(value);
}

lodax::ExprTree* MappingToExpr(PyObject* object, bp::object keys) {
    std::unique_ptr<LodaxWrapper> record(new LodaxWrapper());
    bp::object iterator(bp::handle<>(PyObject_GetIter(keys.ptr())));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        bp::object key{bp::handle<>(raw)};
        std::string name = ByteString(key.ptr());
        bp::object item(bp::handle<>(PyObject_GetItem(object, key.ptr())));
        lodax::ExprTree* expr = convert_python_to_exprtree(item.ptr());
        // A failed insertion is skipped here, unlike for a dict.
        if (!record->InsertExpr(name, expr)) delete expr;
    }
    if (PyErr_Occurred()) bp::throw_error_already_set();
    return record.release();
}

lodax::ExprTree* IterableToExpr(bp::object iterator) {
    std::unique_ptr<lodax::ExprList> list(new lodax::ExprList());
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        bp::object item{bp::handle<>(raw)};
        list->Append(convert_python_to_exprtree(item.ptr()));
    }
    if (PyErr_Occurred()) bp::throw_error_already_set();
    return list.release();
}

bp::object TextToPython(const std::string& text) {
    return bp::object(bp::handle<>(PyUnicode_DecodeUTF8(text.data(), text.size(), nullptr)));
}

bp::object ListToPython(const lodax::Value& source) {
    lodax::Value value(source);
    std::shared_ptr<lodax::ExprList> list;
    if (!value.HoldsSharedList(list) || !list) RaisePython(PyExc_TypeError, "Unknown Lodax value type.");
    std::vector<lodax::ExprTree*> elements;
    list->Elements(elements);
    bp::list result;
    for (const lodax::ExprTree* element : elements) {
        lodax::ExprTree* copy = element->Copy();
        if (!copy) throw std::bad_alloc();
        ExprTreeHolder holder(copy, true);
        if (holder.IsValueLike()) {
            result.attr("append")(holder.Evaluate());
        } else {
            result.attr("append")(holder);
        }
    }
    return std::move(result);
}

}  // namespace

void ImportDatetimeInterface() { RequireDatetimeInterface(); }

void FillRecordFromDict(lodax::Lodax& record, PyObject* dict) {
    bp::list keys{bp::handle<>(PyDict_Keys(dict))};
    Py_ssize_t count = bp::len(keys);
    for (Py_ssize_t i = 0; i < count; ++i) {
        bp::object key = keys[i];
        std::string name = ByteString(key.ptr());
        PyObject* item = PyDict_GetItemWithError(dict, key.ptr());
        if (!item) {
            if (PyErr_Occurred()) bp::throw_error_already_set();
            continue;  // removed by a conversion of an earlier value
        }
        bp::object value{bp::handle<>(bp::borrowed(item))};
        lodax::ExprTree* expr = convert_python_to_exprtree(value.ptr());
        if (!record.InsertExpr(name, expr)) {
            delete expr;
            RaisePython(PyExc_ValueError, "Unable to insert value into lodax for key " + name);
        }
    }
}

lodax::ExprTree* convert_python_to_exprtree(PyObject* object) {
    RecursionGuard guard(" while converting a Python object to a Lodax expression");
    RequireDatetimeInterface();
    bp::extract<ExprTreeHolder&> holder(object);
    if (holder.check()) return holder().GetCopy();

    bp::extract<lodax::Value::ValueType> member(object);
    if (member.check()) {
        lodax::Value value;
        switch (member()) {
            case lodax::Value::ERROR_VALUE: value.SetError(); break;
            case lodax::Value::UNDEFINED_VALUE: value.SetUndefined(); break;
            default: RaisePython(PyExc_ValueError, "Unknown Lodax Value type.");
        }
        return LiteralOf(value);
    }

    lodax::Value value;
    if (Py_TYPE(object) == &PyBool_Type) {
        value.SetBool(object == Py_True);
        return LiteralOf(value);
    }
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        value.SetText(ByteString(object));
        return LiteralOf(value);
    }
    if (PyLong_Check(object)) {
        value.SetInt(bp::extract<long long>(object)());
        return LiteralOf(value);
    }
    if (PyFloat_Check(object)) {
        value.SetReal(PyFloat_AsDouble(object));
        return LiteralOf(value);
    }
    if (PyDateTime_Check(object)) return DatetimeToExpr(object);
    if (PyDict_Check(object)) {
        std::unique_ptr<LodaxWrapper> record(new LodaxWrapper());
        FillRecordFromDict(*record, object);
        return record.release();
    }
    if (PyMapping_Check(object)) {
        if (PyObject* keys = PyMapping_Keys(object)) {
            return MappingToExpr(object, bp::object(bp::handle<>(keys)));
        }
        PyErr_Clear();
    }
    if (PyObject* iterator = PyObject_GetIter(object)) {
        return IterableToExpr(bp::object(bp::handle<>(iterator)));
    }
    PyErr_Clear();
    RaisePython(PyExc_TypeError, "Unknown Lodax value type.");
}

bp::object convert_value_to_python(const lodax::Value& value) {
    RecursionGuard guard(" while converting a Lodax value to Python");
    bool b;
    long long i;
    double r;
    lodax::AbsTime t;
    std::string text;
    lodax::Lodax* record;
    switch (value.GetType()) {
        case lodax::Value::ERROR_VALUE:
        case lodax::Value::UNDEFINED_VALUE: return bp::object(value.GetType());
        case lodax::Value::BOOLEAN_VALUE: value.IsBooleanValue(b); return bp::object(b);
        case lodax::Value::INTEGER_VALUE: value.IsIntegerValue(i); return bp::object(i);
        case lodax::Value::REAL_VALUE: value.IsRealValue(r); return bp::object(r);
        case lodax::Value::RELATIVE_TIME_VALUE: value.IsRelTimeValue(r); return bp::object(r);
        case lodax::Value::ABSOLUTE_TIME_VALUE: {
            value.IsAbsTimeValue(t);
            bp::tuple args = bp::make_tuple(t.secs);
            RequireDatetimeInterface();
            PyObject* made = PyDateTimeAPI->DateTime_FromTimestamp(
                reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType), args.ptr(), nullptr);
            // Far times fail in the C library's localtime (OSError), in time_t or
            // in datetime's years; the caller learns which value did not fit.
            if (!made && (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
                          PyErr_ExceptionMatches(PyExc_ValueError))) {
                PyErr_Clear();
                RaisePython(PyExc_ValueError, "Absolute time of " + std::to_string(t.secs) +
                                                  " seconds since 1970 is outside the range of "
                                                  "datetime (years 1 to 9999)");
            }
            return bp::object(bp::handle<>(made));
        }
        case lodax::Value::STRING_VALUE: value.IsStringValue(text); return TextToPython(text);
        case lodax::Value::LODAX_VALUE: {
            value.IsRecordValue(record);
            boost::shared_ptr<LodaxWrapper> copy(new LodaxWrapper());
            if (!record || !CopyRecordForPython(*copy, *record)) throw std::bad_alloc();
            return bp::object(copy);
        }
        case lodax::Value::LIST_VALUE:
        case lodax::Value::SHARED_LIST_VALUE: return ListToPython(value);
        default: RaisePython(PyExc_TypeError, "Unknown Lodax value type.");
    }
}

ExprTreeHolder MakeLiteral(bp::object object) {
    std::unique_ptr<lodax::ExprTree> expr(convert_python_to_exprtree(object.ptr()));
    if (expr->NodeKind() == lodax::ExprTree::LITERAL_NODE) return ExprTreeHolder(expr.release(), true);
    lodax::Value value;
    if (!EvaluateUnscoped(expr.get(), value)) {
        RaisePython(PyExc_ValueError, "Unable to convert expression to literal");
    }
    // A record or list value refers into the expression, which must outlive
    // it; CreateFromValue refuses both, so the expression is freed either way
    // once the value is no longer read.
    lodax::ExprTree* literal = lodax::Literal::CreateFromValue(value, lodax::Value::NO_FACTOR);
    if (!literal) RaisePython(PyExc_ValueError, "Unable to convert expression to literal");
    return ExprTreeHolder(literal, true);
}
