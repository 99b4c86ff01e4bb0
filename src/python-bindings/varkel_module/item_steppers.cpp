// The item steppers (item_steppers.h).
#include "python-bindings/varkel_module/internal/item_steppers.h"

#include <cstring>
#include <vector>

#include "python-bindings/common/python_conversion.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/submit/submit_utils.h"

namespace bp = boost::python;

namespace {

const char kEmpty[] = "";
constexpr int kMaxListElements = 10;

// A value the daemon's line reader would not give back as one field.
bool ShiftsRows(const std::string& value) {
    return value.find_first_of("\n\r\x1f") != std::string::npos || (!value.empty() && value.back() == '\\');
}

// A value the reader of the rows would not give back as it is: it trims
// blanks at both ends of a row and of each of its fields.
bool TrimmedByRows(const std::string& value) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
    return !value.empty() && (blank(value.front()) || blank(value.back()));
}

std::string Text(PyObject* object) { return bp::extract<std::string>(object)(); }

}  // namespace

ItemStepper::~ItemStepper() {
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) engine_.clearLiveVariable(name);
}

void ItemStepper::reset(const JobIdPair& first) {
    first_ = first;
    next_proc_ = first.proc;
    queue_.foreachMode = QueueStatement::kNone;
    queue_.count = 1;
    queue_.variables.removeAll();
    queue_.items.removeAll();
    queue_.slice.clear();
    queue_.itemsSource = "";
}

int ItemStepper::step(SteppedJob& job) {
    if (done_) return 0;
    const int offset = next_proc_ - first_.proc;
    job.id = JobIdPair{first_.cluster, next_proc_};
    job.item_index = offset / step_size_;
    job.step = offset % step_size_;
    job.first = offset == 0;
    if (job.step == 0) {
        const int taken = TakeItem();
        if (taken < 0) return -1;
        took_item_ = taken == 1;
        if (taken == 1) {
            applyRow();
        } else if (offset != 0 || no_items_ends_) {
            done_ = true;
            return 0;
        } else {
            engine_.setLiveVariable("Item", kEmpty, true);
        }
    }
    ++next_proc_;
    return 1;
}

void ItemStepper::applyRow() {
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) {
        auto found = values_.find(name);
        if (found != values_.end()) {
            engine_.setLiveVariable(name, found->second.c_str(), false);
        } else {
            engine_.clearLiveVariable(name);
        }
    }
}

int ItemStepper::formatRow(std::string& text, char separator, const char* end) {
    text.clear();
    bool later = false;
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) {
        if (later) text += separator;
        later = true;
        auto found = values_.find(name);
        if (found != values_.end()) text += found->second;
    }
    text += end;
    return static_cast<int>(text.size());
}

int ItemStepper::sendRow(std::string& text) {
    text.clear();
    if (done_) return 0;
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) {
        auto found = values_.find(name);
        if (found != values_.end() && ShiftsRows(found->second)) {
            PyErr_SetString(PyExc_ValueError, "Invalid character in itemdata value");
            return -1;
        }
    }
    std::string row;
    formatRow(row, kItemRowSeparator, "\n");
    const int taken = TakeItem();
    if (taken < 0) return taken;
    if (taken == 0) {
        done_ = true;
    } else {
        applyRow();  // the live variables never point at a replaced value
    }
    text.swap(row);
    return 1;
}

bool ItemStepper::RowsCarryValues() const {
    for (const auto& entry : values_) {
        if (TrimmedByRows(entry.second)) return false;
    }
    return true;
}

void ItemStepper::AssignSplit(char* item) {
    std::vector<const char*> split;
    const int n = queue_.splitItem(item, split);
    int k = 0;
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) {
        values_[name] = k < n ? split[static_cast<size_t>(k)] : kEmpty;
        ++k;
    }
}

// ---------------------------------------------------------------- QUEUE statement

int QueueArgsStepper::beginWithArgs(const JobIdPair& first, const char* arguments) {
    reset(first);
    std::string ignored;
    if (engine_.parseQueueLine(arguments, queue_, ignored) != 0) return -1;
    queue_.variables.rewind();
    while (const char* name = queue_.variables.next()) engine_.setLiveVariable(name, kEmpty, false);
    step_size_ = queue_.count > 0 ? queue_.count : 1;
    MacroSet& set = engine_.macroSet();
    if (set.sorted < set.size) macro_set_sort(set);
    return 0;
}

void QueueArgsStepper::beginWithCount(const JobIdPair& first, int count) {
    reset(first);
    queue_.count = count;
    step_size_ = count > 0 ? count : 1;
    engine_.setLiveVariable("Item", kEmpty, true);
    MacroSet& set = engine_.macroSet();
    if (set.sorted < set.size) macro_set_sort(set);
}

int QueueArgsStepper::loadItems(MacroStream& stream, std::string& error) {
    int r = engine_.loadInlineQueueItems(stream, queue_, error);
    if (r == 1) r = engine_.loadQueueItems(queue_, false, error);
    return r;
}

void QueueArgsStepper::RaiseLoadFailure(const std::string& error) {
    PyErr_SetString(PyExc_RuntimeError, error.c_str());
    const std::string source = queue_.itemsSource.c_str();
    if (!source.empty() && source != kQueueItemsFollow && source != kQueueItemsStdin) {
        AddNoteToPending("while reading the queue statement's items from " + source);
    }
    bp::throw_error_already_set();
    __builtin_unreachable();
}

int QueueArgsStepper::TakeItem() {
    queue_.items.rewind();
    const char* first = queue_.items.next();
    if (!first) return 0;
    std::string item = first;
    queue_.items.removeCurrent();
    AssignSplit(&item[0]);
    return 1;
}

bool QueueArgsStepper::RowsCarryItems() const {
    std::vector<const char*> split;
    StringList items(queue_.items);
    items.rewind();
    while (const char* item = items.next()) {
        std::string text = item;
        const int n = queue_.splitItem(&text[0], split);
        for (int k = 0; k < n; ++k) {
            if (TrimmedByRows(split[static_cast<size_t>(k)])) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- Python iterator

ItemIteratorStepper::ItemIteratorStepper(SubmitHash& engine, const JobIdPair& first, int count, bp::object from)
    : ItemStepper(engine) {
    reset(first);
    if (count > 0) queue_.count = count;
    step_size_ = queue_.count;
    if (PyIter_Check(from.ptr())) {
        iterator_ = PyObject_GetIter(from.ptr());
        if (!iterator_) bp::throw_error_already_set();
        no_items_ends_ = true;
    }
}

ItemIteratorStepper::~ItemIteratorStepper() { Py_XDECREF(iterator_); }

int ItemIteratorStepper::TakeItem() {
    if (!iterator_) return 0;
    PyObject* next = PyIter_Next(iterator_);
    if (!next) return PyErr_Occurred() ? -1 : 0;
    bp::object element{bp::handle<>(next)};
    const bool known = !queue_.variables.isEmpty();
    if (PyDict_Check(next)) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t at = 0;
        while (PyDict_Next(next, &at, &key, &value)) {
            const std::string name = Text(key);
            values_[name] = Text(value);
            if (!known) queue_.variables.append(name.c_str());
        }
        return 1;
    }
    if (PyList_Check(next)) {
        const Py_ssize_t size = PyList_Size(next);
        if (!known) {
            if (size > kMaxListElements) RaisePython(PyExc_ValueError, "Too many items in Queue itemdata element");
            for (Py_ssize_t i = 0; i < size; ++i) {
                const std::string name = i == 0 ? "Item" : "Item" + std::to_string(i);
                queue_.variables.append(name.c_str());
            }
        }
        Py_ssize_t i = 0;
        queue_.variables.rewind();
        for (const char* name = queue_.variables.next(); name && i < size; name = queue_.variables.next(), ++i) {
            values_[name] = Text(PyList_GetItem(next, i));
        }
        return 1;
    }
    bp::extract<std::string> text(element);
    if (!text.check()) {
        error_ = "'from' data must be an iterator of strings or of dicts";
        return -1;
    }
    std::string item = text();
    if (known) {
        AssignSplit(&item[0]);
    } else {
        queue_.variables.append("Item");
        values_["Item"] = item;
    }
    return 1;
}

bool ItemIteratorStepper::RowsCarryItems(SubmitHash& engine, int count, bp::object from) {
    bp::object items(bp::handle<>(PyObject_GetIter(from.ptr())));
    ItemIteratorStepper scan(engine, JobIdPair{0, 0}, count, items);
    for (;;) {
        const int taken = scan.TakeItem();
        if (taken < 0) PyErr_Clear();
        if (taken <= 0) return true;
        if (!scan.RowsCarryValues()) return false;
    }
}

void ItemIteratorStepper::raiseError() const {
    if (PyErr_Occurred()) bp::throw_error_already_set();
    RaisePython(PyExc_RuntimeError, error_.empty() ? "invalid iterator" : error_);
}
