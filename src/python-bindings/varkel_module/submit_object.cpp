// The Python class Submit: one submit description held in a submit engine,
// a mapping from key to raw value text, with the QUEUE arguments and the
// inline item text that followed the QUEUE statement of the text it was
// made from.  Nothing here talks to a daemon, so nothing takes the module
// lock; every call runs with the interpreter lock held.
//
// A Submit made from text runs the commands its text names ("|" sources,
// command includes), as a submit file does.
#include <boost/python.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/python_conversion.h"
#include "python-bindings/varkel_module/internal/mapping_update.h"
#include "python-bindings/varkel_module/internal/registrars.h"
#include "python-bindings/varkel_module/submit_object.h"
#include "varkel_utils/config/config_line_reader.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/submit/submit_queue.h"

namespace bp = boost::python;

namespace {

constexpr unsigned kOwnEntriesOnly = 1;  // the set's own entries, no defaults

// Stops at the terminating null, so text of blanks alone gives an empty string. The result is a
// copy that outlives the buffer it was read from.
std::string SkipBlanks(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

// Takes the key out of the set, keeping the others' order and positions.
void RemoveKey(MacroSet& set, const char* key) {
    for (int at = 0; at < set.size; ++at) {
        // Keys match without regard to case. The first match ends the search, and a key that is
        // not found leaves the set as it was.
        if (strcasecmp(set.table[at].key, key) != 0) continue;
        // Read before the shift below, which overwrites this slot with its right neighbour.
        const int16_t position = set.metat ? set.metat[at].position : -1;
        for (int i = at + 1; i < set.size; ++i) {
            set.table[i - 1] = set.table[i];
            if (set.metat) set.metat[i - 1] = set.metat[i];
        }
        --set.size;
        ++set.generation;
        // The sorted part shrinks with it, or its last slot would hold an
        // unsorted key that the binary search reads.
        if (at < set.sorted) --set.sorted;
        if (set.metat) {
            // Positions count the order of entry, apart from table order, so the gap is closed by
            // value. With positions 2, 0, 1 in the table, removing the entry at 0 leaves 1, 0.
            for (int i = 0; i < set.size; ++i) {
                if (set.metat[i].position > position) --set.metat[i].position;
            }
        }
        return;
    }
}

}  // namespace

Submit::Submit() { initialize(); }

// The default constructor has finished by the time update runs, so the engine is initialized
// before the first key is set.
Submit::Submit(bp::dict values) : Submit() { update(values); }

Submit::Submit(const std::string& text) : Submit() {
    if (text.empty()) return;
    // Registers source_ with the engine first: the reader below and the later item stream both
    // refer to this record.
    addSource("<PythonString>", source_);
    MacroStreamMemoryFile reader(text.c_str(), static_cast<int64_t>(text.size()), source_);
    std::string error;
    char* queue_line = nullptr;
    if (parseUpToQueueLine(reader, error, &queue_line) < 0) RaisePython(PyExc_RuntimeError, error);
    // Text without a QUEUE statement is accepted. Its entries are kept, while the arguments and
    // items stay empty.
    const char* arguments = queue_line ? is_queue_statement(queue_line) : nullptr;
    if (!arguments) return;
    qargs_ = SkipBlanks(arguments);
    // The reader has stopped just past the queue line, so the rest is item text: in a text of 40
    // bytes with the reader at 30, the last 10. It is copied because the caller owns the text.
    if (reader.position() < static_cast<int64_t>(text.size())) SetItems(text.substr(reader.position()));
}

const char* Submit::lookup(const std::string& key) { return macro_lookup(key.c_str(), macroSet(), lookupContext()); }

std::string Submit::getitem(const std::string& key) {
    const char* value = lookup(key);
    // Null means absent, and must not reach the return, since a std::string cannot be made from a
    // null pointer.
    if (!value) {
        PyErr_SetObject(PyExc_KeyError, bp::str(key).ptr());
        bp::throw_error_already_set();
    }
    return value;
}

void Submit::setitem(const std::string& key, const std::string& value) { setParam(key.c_str(), value.c_str()); }

void Submit::delitem(const std::string& key) {
    // Called only for the KeyError it raises on an absent key, as RemoveKey would pass over one
    // silently.
    getitem(key);
    RemoveKey(macroSet(), key.c_str());
}

bp::object Submit::get(const std::string& key, bp::object default_value) {
    const char* value = lookup(key);
    if (!value) return default_value;
    return bp::str(value);
}

std::string Submit::setdefault(const std::string& key, const std::string& default_value) {
    if (const char* value = lookup(key)) return value;
    setParam(key.c_str(), default_value.c_str());
    return default_value;
}

std::string Submit::expand(const std::string& key) {
    char* value = expandedValue(key.c_str());
    if (!value) {
        // A null value has two meanings: with an abort code set the expansion failed and raises,
        // otherwise the key simply has nothing to expand.
        if (abortCode != 0) {
            ErrorStack* errors = errorStack();
            RaisePython(PyExc_RuntimeError, errors ? errors->joinedText(true) : "Submit: expansion failed");
        }
        return "";
    }
    // The engine hands over an allocated buffer, so the text is copied before the buffer is freed.
    std::string text = value;
    free(value);
    return text;
}

void Submit::update(bp::object source) {
    UpdateFromPairs(source,
                    [this](const std::string& key, const std::string& value) { setParam(key.c_str(), value.c_str()); });
}

// The list is built in full before it is returned, so later changes to the description do not
// alter it. A selector other than 0, 1 or 2 gives an empty list.
bp::list Submit::walk(int what) {
    bp::list result;
    MacroSetIterator it(macroSet(), kOwnEntriesOnly);
    for (; !macro_iter_done(it); macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        const char* value = macro_iter_value(it);
        if (!value) value = "";
        if (what == 0) result.append(key);
        if (what == 1) result.append(value);
        if (what == 2) result.append(bp::make_tuple(key, value));
    }
    return result;
}

// Counts by the same iteration as walk, so len() agrees with the number of keys listed.
int Submit::length() {
    int count = 0;
    MacroSetIterator it(macroSet(), kOwnEntriesOnly);
    for (; !macro_iter_done(it); macro_iter_next(it)) ++count;
    return count;
}

void Submit::CopyEntriesTo(SubmitHash& engine) {
    // The target must be another engine: setting into this one would change the set while it is
    // being iterated.
    MacroSetIterator it(macroSet(), kOwnEntriesOnly);
    for (; !macro_iter_done(it); macro_iter_next(it)) {
        const char* value = macro_iter_value(it);
        engine.setParam(macro_iter_key(it), value ? value : "");
    }
}

std::string Submit::text() {
    std::string out;
    MacroSetIterator it(macroSet(), kOwnEntriesOnly);
    for (; !macro_iter_done(it); macro_iter_next(it)) {
        const char* value = macro_iter_value(it);
        out += macro_iter_key(it);
        out += " = ";
        out += value ? value : "";
        out += "\n";
    }
    // The queue line ends without a newline, and inline items are not written. One entry a with
    // value 1 and arguments "3" give "a = 1", a newline, then "queue 3".
    if (!qargs_.empty()) out += "queue " + qargs_;
    return out;
}

int Submit::ReadInlineItems(const std::function<int(MacroStream&)>& reader) {
    const int line = source_.line;
    const int64_t position = items_.position();
    const int result = reader(items_);
    // Rewinding the stream lets a later call read the same items again.
    items_.seek(position);
    source_.line = line;
    return result;
}

MacroSource& Submit::EmptySource() {
    // One record shared by all descriptions without items, made on first use, so that their
    // streams leave source_ alone.
    static MacroSource empty{};
    return empty;
}

void Submit::SetItems(std::string text) {
    // The text must be stored first, because the stream is built over this member's buffer. Any
    // change to items_text_ therefore needs a new stream.
    items_text_ = std::move(text);
    items_ = MacroStreamMemoryFile(items_text_.c_str(), static_cast<int64_t>(items_text_.size()),
                                   items_text_.empty() ? EmptySource() : source_);
}

void Submit::setQArgs(const std::string& text) {
    if (text.empty()) {
        qargs_.clear();
        SetItems(std::string());
        return;
    }
    // Checked before anything is assigned, so a refused text leaves the old arguments and items in
    // place.
    if (text.find('\n') != std::string::npos) RaisePython(PyExc_ValueError, "QArgs cannot contain a newline character");
    if (const char* arguments = is_queue_statement(text.c_str())) {
        qargs_ = SkipBlanks(arguments);
        SetItems(std::string());
    } else if (text != qargs_) {
        qargs_ = text;
        SetItems(std::string());
    }
}

namespace {

std::string SubmitRepr(Submit& self) {
    bp::object text = bp::str(self.text());
    // Python's own string repr supplies the quotes and escapes the newlines, giving one line.
    return bp::extract<std::string>(text.attr("__repr__")())();
}

// Iterates over a finished list of keys, so a loop may set or delete entries as it goes.
bp::object SubmitIter(Submit& self) { return self.walk(0).attr("__iter__")(); }

}  // namespace

void RegisterSubmit() {
    // The lambda bounds the life of quiet to the registration of the three constructors.
    auto cls = [] {
        QuietOverloads quiet;
        bp::class_<Submit, boost::noncopyable> made("Submit", bp::init<>());
        made.def(bp::init<bp::dict>()).def(bp::init<std::string>());
        return made;
    }();
    DocumentOverloads(cls, "__init__", nullptr);
    cls.def("expand", &Submit::expand, "Expand all macros for a given attribute")
        .def("getQArgs", &Submit::getQArgs, "get the arguments of Queue statement passed to the constructor\n")
        .def("setQArgs", &Submit::setQArgs, "set the arguments for the Queue statement\n")
        .def("__getitem__", &Submit::getitem)
        .def("__setitem__", &Submit::setitem)
        .def("__delitem__", &Submit::delitem)
        .def("get", &Submit::get, (bp::arg("self"), bp::arg("default") = bp::object()),
             "Retrieve a value from the submit description")
        .def("setdefault", &Submit::setdefault, "Set a default value for a command")
        .def("update", &Submit::update, "Copy the contents of a given Submit object into the current object")
        .def(
            "keys", +[](Submit& self) { return self.walk(0); })
        .def(
            "values", +[](Submit& self) { return self.walk(1); })
        .def(
            "items", +[](Submit& self) { return self.walk(2); })
        .def("__iter__", &SubmitIter)
        .def("__len__", &Submit::length)
        .def("__str__", &Submit::text)
        .def("__repr__", &SubmitRepr);
    // Both calls extend this same class object. The queue method takes its arguments from getQArgs
    // and its items through ReadInlineItems.
    DefineSubmitQueueing(cls);
    DefineSubmitIterators(cls);
}
