// The first line of every callable's documentation; see docstrings.h.
#include "python-bindings/common/docstrings.h"

#include <Python.h>

#include <boost/python.hpp>
#include <boost/python/object/function.hpp>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "python-bindings/common/signatures.h"

namespace bp = boost::python;

namespace {

// Members that mean the same on every class of both modules.
const DocSummary kCommonSummaries[] = {
    {"__reduce__", "Pickling support of the binding library; raises unless the class enables pickling."},
    {"__getinitargs__", "The arguments that rebuild the object when it is unpickled."},
    {"__init__", "Make a new object; see the class documentation for the arguments."},
    {"__iter__", "Return an iterator over the object's contents."},
    {"__next__", "Return the next item, or raise StopIteration at the end."},
    {"__len__", "Return the number of entries."},
    {"__contains__", "Return True when the key is present."},
    {"__getitem__", "Return the value of the key; KeyError when it is absent."},
    {"__setitem__", "Set the value of the key."},
    {"__delitem__", "Remove the key and its value."},
    {"__str__", "Return the object as text."},
    {"__repr__", "Return a text that shows what the object is."},
    {"__enter__", "Enter the context: the object itself is returned."},
    {"__exit__", "Leave the context, closing what entering opened."},
    {"keys", "Return the keys."},
    {"values", "Return the values."},
    {"items", "Return the (key, value) pairs."},
    {"setdefault", "Return the value of the key, setting it to the default first when it is absent."},
    {"update", "Set every key of the given mapping (or iterable of pairs) to its value."},
};

bool IsBindingFunction(PyObject* object) { return std::strcmp(Py_TYPE(object)->tp_name, "Boost.Python.function") == 0; }

// A line that says what the callable does: not empty, not a placeholder and
// not already the description of one of its parameters.
bool Meaningful(const std::string& text) { return !text.empty() && text != "..." && text[0] != ':'; }

// The binding library writes, per overload, the Python signature (a line
// ending in " :") and then the author's text indented by four blanks.
std::string AuthorsFirstLine(const std::string& doc) {
    std::istringstream in(doc);
    std::string line;
    bool after_signature = false;
    while (std::getline(in, line)) {
        if (after_signature) {
            after_signature = false;
            if (line.rfind("    ", 0) == 0 && Meaningful(line.substr(4))) return line.substr(4);
            continue;
        }
        after_signature = line.size() > 2 && line[0] != ' ' && line.compare(line.size() - 2, 2, " :") == 0;
    }
    return "";
}

// True when the first line of `doc` that is not empty is `line`.
bool StartsWithLine(const std::string& doc, const std::string& line) {
    const size_t start = doc.find_first_not_of('\n');
    if (start == std::string::npos || doc.compare(start, line.size(), line) != 0) return false;
    const size_t end = start + line.size();
    return end == doc.size() || doc[end] == '\n';
}

// The text of a callable with one overload without the library's signature
// line (the first of the text: "name( (Type)arg1, ...) -> type :", or
// "object name(tuple args, dict kwds)" for one that takes its arguments
// raw) and with the author's text moved out of the indentation the library
// gave it.
std::string TextWithoutSignature(const std::string& doc, const std::string& qualified) {
    const std::string call = qualified.substr(qualified.rfind('.') + 1) + "(";
    const auto is_signature = [&call](const std::string& line) {
        return line.rfind(call, 0) == 0 || line.rfind("object " + call, 0) == 0;
    };
    std::istringstream in(doc);
    std::string line;
    std::string text;
    bool signature_seen = false;
    while (std::getline(in, line)) {
        if (!signature_seen && !line.empty()) {
            signature_seen = true;
            if (is_signature(line)) continue;
        }
        if (line.rfind("    ", 0) == 0) line.erase(0, 4);
        text += line + "\n";
    }
    const size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of('\n') + 1 - first);
}

std::string PlainFirstLine(const std::string& doc) {
    std::string line = doc.substr(0, doc.find('\n'));
    return Meaningful(line) ? line : "";
}

class Finisher {
public:
    Finisher(std::string module_name, const DocSummary* summaries, size_t count)
        : module_name_(std::move(module_name)), summaries_(summaries), count_(count) {}

    // The binding library shows a function's documentation as the texts of
    // its overloads one after the other, and setting it replaces the text of
    // the last overload only; the line goes in front of that text.  With one
    // overload it is the first line help() shows.
    void Function(PyObject* function, const std::string& name) {
        // Reading __doc__ would put the documentation of overloads together.
        bp::object own = bp::downcast<bp::objects::function>(function)->doc();
        if (IsStubDocumentation(own)) {
            std::string summary = PlainFirstLine(bp::extract<std::string>(own.attr("text")));
            own.attr("summary") = summary.empty() ? Given(name) : summary;
            return;
        }
        const std::string doc = DocOf(function);
        std::string summary = AuthorsFirstLine(doc);
        if (summary.empty()) summary = Given(name);
        // One function object may be a member of many classes (the binding
        // library's __reduce__ is shared by all): its line goes in once.
        if (summary.empty() || StartsWithLine(doc, summary)) return;
        // What the earlier overloads show: the text in front of a marker set as
        // the last one's (an empty text would bring back the library's own).
        const std::string marker = "\x01";
        SetDoc(function, marker);
        std::string earlier = DocOf(function);
        earlier.resize(earlier.size() >= marker.size() ? earlier.size() - marker.size() : 0);
        const std::string last = doc.compare(0, earlier.size(), earlier) == 0 ? doc.substr(earlier.size()) : doc;
        // One overload: the stubs' signature takes the place of the library's
        // line, which names C++ types and "argN" placeholders.
        if (earlier.find_first_not_of('\n') == std::string::npos) {
            bp::object documentation = StubDocumentation(module_name_, name, TextWithoutSignature(last, name));
            documentation.attr("summary") = summary;
            bp::object(bp::handle<>(bp::borrowed(function))).attr("__doc__") = documentation;
            return;
        }
        SetDoc(function, summary + "\n\n" + last);
    }

    void Property(PyObject* property, const std::string& name) {
        const std::string doc = DocOf(property);
        if (!PlainFirstLine(doc).empty()) return;
        const std::string summary = Given(name);
        if (summary.empty()) return;
        SetDoc(property, doc.empty() ? summary : summary + "\n" + doc);
    }

    void Class(PyObject* type, const std::string& name) {
        bp::object members = bp::object(bp::handle<>(bp::borrowed(type))).attr("__dict__");
        bp::list items = bp::list(members.attr("items")());
        for (Py_ssize_t i = 0; i < bp::len(items); ++i) {
            std::string member = bp::extract<std::string>(items[i][0]);
            bp::object value = items[i][1];
            if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) value = value.attr("__func__");
            const std::string qualified = name + "." + member;
            if (IsBindingFunction(value.ptr())) Function(value.ptr(), qualified);
            if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) Property(value.ptr(), qualified);
        }
    }

private:
    static std::string DocOf(PyObject* object) {
        bp::object doc = bp::object(bp::handle<>(bp::borrowed(object))).attr("__doc__");
        if (doc.is_none()) return "";
        return bp::extract<std::string>(doc);
    }

    static void SetDoc(PyObject* object, const std::string& doc) {
        bp::object(bp::handle<>(bp::borrowed(object))).attr("__doc__") = doc;
    }

    // The module's own summary, else the one of the member's name on any class.
    std::string Given(const std::string& name) const {
        for (size_t i = 0; i < count_; ++i) {
            if (name == summaries_[i].name) return summaries_[i].text;
        }
        const size_t dot = name.rfind('.');
        if (dot == std::string::npos) return "";
        const std::string member = name.substr(dot + 1);
        for (const DocSummary& row : kCommonSummaries) {
            if (member == row.name) return row.text;
        }
        return "";
    }

    std::string module_name_;
    const DocSummary* summaries_;
    size_t count_;
};

bool IsClassOf(const bp::object& value, const std::string& module_name) {
    return PyType_Check(value.ptr()) && PyObject_HasAttrString(value.ptr(), "__module__") &&
           bp::extract<std::string>(bp::str(value.attr("__module__")))() == module_name;
}

// __all__: every name of the module that does not begin with "_".
void PublishPublicNames(bp::object module, const bp::list& items) {
    bp::list names;
    for (Py_ssize_t i = 0; i < bp::len(items); ++i) {
        const std::string name = bp::extract<std::string>(items[i][0]);
        if (!name.empty() && name[0] != '_') names.append(name);
    }
    names.sort();
    module.attr("__all__") = names;
}

// The library's functions pass themselves off as builtins (their __class__
// answers builtin_function_or_method), which help() lists as static
// methods however they are called: their own type answers instead.
void ShowFunctionsAsMethods() {
    const bp::object any_function = bp::make_function(+[]() {});
    PyTypeObject* type = Py_TYPE(any_function.ptr());
    if (PyDict_GetItemString(type->tp_dict, "__class__") == nullptr) return;
    if (PyDict_DelItemString(type->tp_dict, "__class__") != 0) bp::throw_error_already_set();
    PyType_Modified(type);
}

}  // namespace

void DocumentOverloads(const bp::object& scope, const char* name, const char* text) {
    const bool in_class = PyType_Check(scope.ptr());
    const std::string module = bp::extract<std::string>(scope.attr(in_class ? "__module__" : "__name__"));
    const std::string qualified =
        in_class ? bp::extract<std::string>(scope.attr("__name__"))() + "." + name : std::string(name);
    scope.attr(name).attr("__doc__") = StubDocumentation(module, qualified, text ? text : "");
}

void FinishDocstrings(const bp::object& module, const DocSummary* summaries, size_t count) {
    ShowFunctionsAsMethods();
    const std::string module_name = bp::extract<std::string>(module.attr("__name__"));
    Finisher finisher(module_name, summaries, count);
    bp::list items = bp::list(module.attr("__dict__").attr("items")());
    for (Py_ssize_t i = 0; i < bp::len(items); ++i) {
        std::string name = bp::extract<std::string>(items[i][0]);
        bp::object value = items[i][1];
        if (IsBindingFunction(value.ptr())) {
            finisher.Function(value.ptr(), name);
        } else if (IsClassOf(value, module_name)) {
            finisher.Class(value.ptr(), name);
        }
    }
    PublishPublicNames(module, items);
}
