// The parsing functions and iterators of the lodax module, and their
// registration.  Input that ends in blanks and comments ends an iteration;
// anything else that does not parse is an error, never a silent end.
#include "python-bindings/common/record_parsing.h"

#include <boost/python.hpp>
#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

#include "lodax/attr_line.h"
#include "lodax/node_storage.h"
#include "lodax/parser.h"
#include "platform/ascii_text.h"
#include "python-bindings/common/docstrings.h"
#include "python-bindings/common/input_stream.h"
#include "python-bindings/common/python_conversion.h"

namespace bp = boost::python;

namespace {

const char kAllProcessed[] = "All ads processed";
const char kStreamUnparsable[] = "Unable to parse input stream into a Lodax.";

[[noreturn]] void StopIteration() { RaisePython(PyExc_StopIteration, kAllProcessed); }

void Deprecated(const char* text) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) bp::throw_error_already_set();
}

// Where the next record of the text would start after blanks and comments;
// end (the text's size) when nothing else follows before the text's end or
// its first NUL, which ends the text as it ends the parser's reading.  The
// text is not searched for a NUL beforehand (a whole pass over a long
// text): a NUL met here, in a comment or where a record would start, ends
// it.
size_t SkipFiller(std::string_view text, size_t i) {
    const size_t end = text.size();
    for (;;) {
        while (i < end && ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i + 1 < end && text[i] == '/' && text[i + 1] == '/') {
            i = text.find_first_of(std::string_view("\n\0", 2), i + 2);
            if (i == std::string_view::npos || text[i] == '\0') return end;
        } else if (i + 1 < end && text[i] == '/' && text[i + 1] == '*') {
            size_t close = text.find("*/", i + 2);
            if (close == std::string_view::npos ||
                text.substr(i + 2, close - (i + 2)).find('\0') != std::string_view::npos) {
                return end;
            }
            i = close + 2;
        } else {
            return i < end && text[i] != '\0' ? i : end;
        }
    }
}

// A str or bytes object with the input's text: the input itself when it is
// one, else a bytes copy of what it converts to.
bp::object TextObject(const bp::object& input) {
    if (PyUnicode_Check(input.ptr()) || PyBytes_Check(input.ptr())) return input;
    const std::string text = bp::extract<std::string>(input)();
    return bp::object(bp::handle<>(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// The text of a str or bytes object where Python keeps it, NUL-terminated:
// a str's UTF-8 form is made once and kept with the str.  A str that has
// no UTF-8 form (a lone surrogate) raises UnicodeEncodeError.
std::string_view TextOf(const bp::object& text_object) {
    PyObject* object = text_object.ptr();
    Py_ssize_t size = 0;
    if (PyUnicode_Check(object)) {
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (!text) bp::throw_error_already_set();
        return {text, static_cast<size_t>(size)};
    }
    char* bytes = nullptr;
    if (PyBytes_AsStringAndSize(object, &bytes, &size) < 0) bp::throw_error_already_set();
    return {bytes, static_cast<size_t>(size)};
}

// Reads past blanks and comments; true at the end of the stream.  What is
// not filler is pushed back for the parser.
bool StreamAtEnd(FILE* file) {
    for (;;) {
        int c = std::fgetc(file);
        if (c == EOF) return true;
        if (ascii_isspace(c)) continue;
        if (c == '/') {
            int d = std::fgetc(file);
            if (d == '/') {
                while ((c = std::fgetc(file)) != EOF && c != '\n') {
                }
                if (c == EOF) return true;
                continue;
            }
            if (d == '*') {
                int previous = 0;
                while ((c = std::fgetc(file)) != EOF && !(previous == '*' && c == '/')) previous = c;
                if (c == EOF) return true;
                continue;
            }
            if (d != EOF) std::ungetc(d, file);
            std::ungetc('/', file);
            return false;
        }
        std::ungetc(c, file);
        return false;
    }
}

bool ConvertsToString(const bp::object& input) { return bp::extract<std::string>(input).check(); }

bool HasAttr(const bp::object& object, const char* name) { return PyObject_HasAttrString(object.ptr(), name) != 0; }

// An old-syntax line with no "=" is taken whole as both name and
// expression; one with nothing before its "=" fails for want of a name.
void InsertOldLine(lodax::Lodax& record, const std::string& stripped) {
    std::string name;
    std::string_view text;
    if (!lodax::SplitAttrLine(stripped, false, name, text) && stripped.find('=') == std::string::npos) {
        name = stripped;
        text = stripped;
    }
    if (!record.InsertExprText(name, std::string(text))) RaisePython(PyExc_ValueError, stripped);
}

std::string StrippedLine(const bp::object& line) { return bp::extract<std::string>(line.attr("strip")())(); }

// The iterator of old-syntax lines over an input.
bp::object OldSource(bp::object input) {
    if (PyUnicode_Check(input.ptr()) || PyBytes_Check(input.ptr())) {
        return input.attr("splitlines")().attr("__iter__")();
    }
    return input.attr("__iter__")();
}

bp::object NewSyntaxIterator(bp::object input) {
    if (ConvertsToString(input)) return bp::object(LodaxStringIterator(input));
    if (input.is_none()) return bp::object(LodaxFileIterator(static_cast<FILE*>(nullptr)));
    std::shared_ptr<PyInputStream> stream(PyInputStream::Open(input.ptr()));
    if (!stream) {
        std::string type = Py_TYPE(input.ptr())->tp_name;
        RaisePython(PyExc_TypeError,
                    "No registered converter was able to extract a C++ pointer to type FILE from "
                    "this Python object of type " +
                        type);
    }
    return bp::object(LodaxFileIterator(stream, input));
}

ParserType Decide(bp::object input, ParserType parser) {
    if (parser != PARSER_AUTO) return parser;
    return IsOldRecordInput(input) ? PARSER_OLD : PARSER_NEW;
}

bp::object IterateSelf(bp::object self) { return self; }

// An allocator whose blocks sit in node storage inside a reader's scope,
// else on the heap (see lodax/node_storage.h).
template <typename T>
struct StoredAllocator {
    static_assert(alignof(T) <= 8, "node storage places at 8 bytes past a multiple of 16");
    using value_type = T;
    StoredAllocator() = default;
    template <typename U>
    StoredAllocator(const StoredAllocator<U>&) {}
    T* allocate(size_t count) {
        const size_t bytes = count * sizeof(T);
        void* block = lodax::node_storage::AllocateArray(bytes);
        if (!block) block = ::operator new (bytes, std::align_val_t{16});
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) {
        if (lodax::node_storage::InStorage(block)) {
            lodax::node_storage::ReleaseStored(block);
        } else {
            ::operator delete (block, std::align_val_t{16});
        }
    }
    friend bool operator==(const StoredAllocator&, const StoredAllocator&) { return true; }
    friend bool operator!=(const StoredAllocator&, const StoredAllocator&) { return false; }
};

// Deletes a record an iterator made: the nodes in the record's block of
// node storage (nearly all of them) are counted against it at once.  A
// list of records is freed long after it was read, from memory the
// processor no longer holds: every tree is asked for first, so that
// deleting them one by one does not wait for each in turn, and so are the
// records likely freed next.
struct DeleteRecord {
    void operator()(LodaxWrapper* record) const {
        lodax::NodeReleaseBatch batch(record);
        const char* start = reinterpret_cast<const char*>(record);
        const char* last = start;
        for (const auto& entry : *record) {
            __builtin_prefetch(entry.second);
            last = std::max(last, reinterpret_cast<const char*>(entry.second));
        }
        PrefetchRecordsBefore(start, static_cast<size_t>(last - start));
        delete record;
    }

    // Python frees a list's elements from the last, and the records read
    // one after another lie one after another in node storage: the records
    // freed next most likely end where this one starts, and take about as
    // many bytes (from the record to its last tree).  The two before it are
    // asked for now, so that each is in the processor's caches, or on its
    // way, when its turn comes.  A prefetch never faults: bytes that turn
    // out to be another's cost a little bandwidth and nothing else.
    static void PrefetchRecordsBefore(const char* start, size_t span) {
        const size_t kLargestSpan = 16384;  // past it, the trees lie apart from the record
        const size_t kRecordsAhead = 2;
        const uintptr_t end = reinterpret_cast<uintptr_t>(start);
        if (span == 0 || span > kLargestSpan || end < kRecordsAhead * span + 64) return;
        const uintptr_t first = (end - kRecordsAhead * span - 64) & ~uintptr_t{63};
        for (uintptr_t line = first; line < end; line += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
    }
};

// A new record for an iterator to fill.  The record and its shared count
// are placed in node storage ahead of the nodes it will hold, as its table
// is: a list of records read then asks the heap only for their texts,
// where two small blocks a record, freed by the thousand with the list,
// were left for glibc to sort at the next list's first large request.
boost::shared_ptr<LodaxWrapper> NewRecord() {
    lodax::NodeStorageScope storage;
    return boost::shared_ptr<LodaxWrapper>(new LodaxWrapper(), DeleteRecord(), StoredAllocator<LodaxWrapper>());
}

}  // namespace

LodaxStringIterator::LodaxStringIterator(bp::object text)
    : source_(TextObject(text)), parser_(std::make_shared<lodax::LodaxParser>()) {
    const std::string_view view = TextOf(source_);
    text_ = view.data();
    end_ = view.size();
    // The records of a text are mostly kept together (list(parseAds(text))),
    // and a pool's records repeat most of their strings and expressions.
    parser_->SetShareRepeatedTexts(true);
    parser_->SetReuseRepeatedExpressions(true);
}

boost::shared_ptr<LodaxWrapper> LodaxStringIterator::Next() {
    if (position_ < 0) StopIteration();
    if (SkipFiller(std::string_view(text_, end_), static_cast<size_t>(position_)) >= end_) {
        position_ = -1;
        StopIteration();
    }
    boost::shared_ptr<LodaxWrapper> record = NewRecord();
    ParseErrorScope fresh_error;
    if (!parser_->ParseRecordText(text_, *record, position_)) {
        RaiseUnparsable(PyExc_ValueError, kStreamUnparsable, *parser_);
    }
    return record;
}

LodaxFileIterator::LodaxFileIterator() : done_(true) {}

LodaxFileIterator::LodaxFileIterator(FILE* file)
    : done_(false), file_(file), parser_(std::make_shared<lodax::LodaxParser>()) {}

LodaxFileIterator::LodaxFileIterator(std::shared_ptr<PyInputStream> stream, bp::object source)
    : done_(false),
      file_(stream->File()),
      parser_(std::make_shared<lodax::LodaxParser>()),
      stream_(std::move(stream)),
      source_(source) {}

boost::shared_ptr<LodaxWrapper> LodaxFileIterator::Next() {
    if (done_) StopIteration();
    if (busy_) RaisePython(PyExc_ValueError, "LodaxFileIterator already executing");
    struct Busy {
        bool& flag;
        explicit Busy(bool& f) : flag(f) { flag = true; }
        ~Busy() { flag = false; }
    } busy(busy_);
    if (stream_ && !stream_->SourceUnmoved()) {
        std::shared_ptr<PyInputStream> reopened(PyInputStream::Open(source_.ptr()));
        if (!reopened) RaisePython(PyExc_ValueError, kStreamUnparsable);
        stream_ = std::move(reopened);
        file_ = stream_->File();
    }
    if (!file_ || StreamAtEnd(file_)) {
        // A failed read is an error of the source, not its end.
        if (stream_ && stream_->ReadFailed()) stream_->RaiseReadError();
        done_ = true;
        if (stream_) stream_->Settle();
        StopIteration();
    }
    boost::shared_ptr<LodaxWrapper> record = NewRecord();
    ParseErrorScope fresh_error;
    bool ok = parser_->ParseRecordText(file_, *record, false);
    if (stream_ && stream_->ReadFailed()) stream_->RaiseReadError();
    if (stream_) stream_->Settle();
    if (!ok) RaiseUnparsable(PyExc_ValueError, kStreamUnparsable, *parser_);
    return record;
}

OldLodaxIterator::OldLodaxIterator(bp::object source)
    : source_has_next_(HasAttr(source, "__next__")), current_(new LodaxWrapper()), source_(source) {
    if (!source_has_next_ && !Py_TYPE(source.ptr())->tp_iternext) {
        RaisePython(PyExc_TypeError, "Source object is not iterable");
    }
}

boost::shared_ptr<LodaxWrapper> OldLodaxIterator::Next() {
    if (done_) StopIteration();
    bool rewinding = false;
    uint64_t position = 0;
    if (HasAttr(source_, "tell")) {
        PyObject* told = PyObject_CallMethod(source_.ptr(), "tell", nullptr);
        if (told) {
            position = PyLong_AsUnsignedLongLong(told);
            Py_DECREF(told);
            if (PyErr_Occurred()) bp::throw_error_already_set();
            rewinding = true;
        } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
            PyErr_Clear();
        } else {
            bp::throw_error_already_set();
        }
    }
    for (;;) {
        PyObject* raw = source_has_next_ ? PyObject_CallMethod(source_.ptr(), "__next__", nullptr)
                                         : Py_TYPE(source_.ptr())->tp_iternext(source_.ptr());
        if (!raw && !PyErr_Occurred()) PyErr_SetString(PyExc_StopIteration, "All input ads processed");
        if (!raw) {
            done_ = true;
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) bp::throw_error_already_set();
            if (current_->size() == 0) {
                PyErr_Clear();
                StopIteration();
            }
            if (rewinding && HasAttr(source_, "seek")) {
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                PyObject* sought =
                    PyObject_CallMethod(source_.ptr(), "seek", "K", static_cast<unsigned long long>(position));
                if (!sought) {
                    Py_XDECREF(type);
                    Py_XDECREF(value);
                    Py_XDECREF(traceback);
                    bp::throw_error_already_set();
                }
                Py_DECREF(sought);
                PyErr_Restore(type, value, traceback);
            }
            PyErr_Clear();
            boost::shared_ptr<LodaxWrapper> record;
            record.swap(current_);
            current_.reset(new LodaxWrapper());
            return record;
        }
        bp::object line{bp::handle<>(raw)};
        if (rewinding) position += static_cast<uint64_t>(bp::len(line));
        std::string stripped = StrippedLine(line);
        const lodax::AttrLineKind kind = lodax::ClassifyAttrLine(stripped);
        if (kind == lodax::AttrLineKind::kComment) continue;
        if (kind == lodax::AttrLineKind::kBlank) {
            if (current_->size() == 0) continue;
            break;
        }
        // Lines that cannot begin an attribute are passed over.
        if (!lodax::StartsAttrName(static_cast<unsigned char>(stripped[0]))) continue;
        InsertOldLine(*current_, stripped);
    }
    boost::shared_ptr<LodaxWrapper> record;
    record.swap(current_);
    current_.reset(new LodaxWrapper());
    if (rewinding && HasAttr(source_, "seek")) {
        source_.attr("seek")(static_cast<unsigned long long>(position));
    }
    return record;
}

bool IsOldRecordInput(bp::object input) {
    if (ConvertsToString(input)) {
        const bp::object text_object = TextObject(input);
        for (unsigned char c : TextOf(text_object)) {
            if (ascii_isspace(c)) continue;
            return !(c == '/' || c == '[');
        }
        return false;
    }
    if (!HasAttr(input, "tell") || !HasAttr(input, "read") || !HasAttr(input, "seek")) {
        RaisePython(PyExc_ValueError, "Unable to determine if input is old or new lodax");
    }
    PyObject* told = PyObject_CallMethod(input.ptr(), "tell", nullptr);
    if (!told) {
        if (PyErr_ExceptionMatches(PyExc_OSError)) {
            PyErr_Clear();
            RaisePython(PyExc_ValueError,
                        "Stream cannot rewind; must explicitly chose either old or new Lodax parser.  "
                        "Auto-detection not available.");
        }
        bp::throw_error_already_set();
    }
    unsigned long long position = PyLong_AsUnsignedLongLong(told);
    Py_DECREF(told);
    if (PyErr_Occurred()) bp::throw_error_already_set();
    bool old = false;
    for (;;) {
        bp::object piece = input.attr("read")(1);
        std::string c = bp::extract<std::string>(piece)();
        if (c.empty() || c == "/" || c == "[") break;
        if (c.size() == 1 && ascii_isspace(static_cast<unsigned char>(c[0]))) continue;
        old = true;
        break;
    }
    input.attr("seek")(position);
    return old;
}

bp::object ParseAds(bp::object input, ParserType parser) {
    if (Decide(input, parser) == PARSER_OLD) return bp::object(OldLodaxIterator(OldSource(input)));
    return NewSyntaxIterator(input);
}

boost::shared_ptr<LodaxWrapper> ParseOne(bp::object input, ParserType parser) {
    boost::shared_ptr<LodaxWrapper> result(new LodaxWrapper());
    bp::object iterator = ParseAds(input, Decide(input, parser));
    for (;;) {
        PyObject* raw = PyObject_CallMethod(iterator.ptr(), "__next__", nullptr);
        if (!raw) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) bp::throw_error_already_set();
            PyErr_Clear();
            return result;
        }
        bp::object record{bp::handle<>(raw)};
        if (!result->AbsorbRecord(bp::extract<LodaxWrapper&>(record)())) throw std::bad_alloc();
    }
}

bp::object ParseNext(bp::object input, ParserType parser) {
    bp::object iterator = ParseAds(input, parser);
    return iterator.attr("__next__")();
}

LodaxWrapper* ParseText(const std::string& text) {
    Deprecated(
        "Lodax Deprecation: parse(string) is deprecated; use parseOne, parseNext, or parseAds "
        "instead.");
    ParseErrorScope fresh_error;
    lodax::LodaxParser parser;
    lodax::Lodax parsed;
    int position = 0;
    if (!parser.ParseRecordText(text, parsed, position)) {
        RaiseUnparsable(PyExc_SyntaxError, "Unable to parse string into a Lodax.", parser);
    }
    return new LodaxWrapper(parsed);
}

LodaxWrapper* ParseFile(FILE* file) {
    // The stream the conversion made for this call goes with it.
    std::unique_ptr<PyInputStream> stream = PyInputStream::Adopt(file);
    Deprecated("Lodax Deprecation: parse is deprecated; use parseOne, parseNext, or parseAds instead.");
    ParseErrorScope fresh_error;
    lodax::LodaxParser parser;
    lodax::Lodax parsed;
    bool ok = parser.ParseRecordText(file, parsed, false);
    if (stream && stream->ReadFailed()) stream->RaiseReadError();
    if (stream) stream->Settle();
    if (!ok) RaiseUnparsable(PyExc_SyntaxError, kStreamUnparsable, parser);
    return new LodaxWrapper(parsed);
}

LodaxWrapper* ParseOld(bp::object input) {
    Deprecated("Lodax Deprecation: parseOld is deprecated; use parseOne, parseNext, or parseAds instead.");
    std::unique_ptr<LodaxWrapper> result(new LodaxWrapper());
    bp::object lines = ConvertsToString(input) ? input.attr("splitlines")() : input.attr("readlines")();
    bp::object iterator(bp::handle<>(PyObject_GetIter(lines.ptr())));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        bp::object line{bp::handle<>(raw)};
        std::string stripped = StrippedLine(line);
        if (lodax::ClassifyAttrLine(stripped) == lodax::AttrLineKind::kComment) continue;
        InsertOldLine(*result, stripped);
    }
    if (PyErr_Occurred()) bp::throw_error_already_set();
    return result.release();
}

OldLodaxIterator ParseOldAds(bp::object input) {
    Deprecated("Lodax Deprecation: parseOldAds is deprecated; use parseAds instead.");
    return OldLodaxIterator(OldSource(input));
}

void RegisterParserEnum() {
    bp::enum_<ParserType>("Parser").value("Auto", PARSER_AUTO).value("Old", PARSER_OLD).value("New", PARSER_NEW);
}

void RegisterParsingFunctions() {
    {
        QuietOverloads quiet;
        bp::def("parse", &ParseText, bp::return_value_policy<bp::manage_new_object>());
        bp::def("parse", &ParseFile, bp::return_value_policy<bp::manage_new_object>());
    }
    DocumentOverloads(bp::scope(), "parse",
                      "Parse input into a Lodax.\n:param input: A string or a file pointer.\n"
                      ":return: A Lodax object.");
    bp::def("parseAds", &ParseAds, bp::with_custodian_and_ward_postcall<0, 1>(),
            (bp::arg("input"), bp::arg("parser") = PARSER_AUTO),
            "Parse input iterator into an iterator of Lodaxes.\n"
            ":param input: A string or a file pointer.\n"
            ":param parser: Which Lodax parser to use.\n"
            ":return: A iterator which produces Lodax objects.");
    bp::def("parseOld", &ParseOld, bp::return_value_policy<bp::manage_new_object>(),
            "Parse old Lodax format input into a Lodax.\n"
            ":param input: A string or a file pointer.\n:return: A Lodax object.");
    bp::def("parseOldAds", &ParseOldAds,
            "Parse a stream of old Lodax format into \nan iterator of Lodax objects\n"
            ":param input: A string or iterable object.\n:return: An iterator of Lodax objects.");
    bp::def("parseOne", &ParseOne, (bp::arg("input"), bp::arg("parser") = PARSER_AUTO),
            "Parse entire input into a single Lodax.\n"
            "In the presence of multiple ads or blank space, continue to merge ads together until "
            "entire string is consumed:param input: A string or file pointer.\n"
            ":param parser: Which Lodax parser to use.\n:return: A Lodax object.");
    bp::def("parseNext", &ParseNext, (bp::arg("input"), bp::arg("parser") = PARSER_AUTO),
            "Parse the next Lodax in the input string.\n"
            "Forwards the input object to point after the consumed Lodax.\n"
            ":param input: A file-like object.\n:param parser: Which Lodax parser to use.\n"
            ":return: A Lodax object.");
}

void RegisterIteratorClasses() {
    bp::class_<OldLodaxIterator>("OldLodaxIterator", bp::no_init)
        .def("__next__", &OldLodaxIterator::Next)
        .def("__iter__", &IterateSelf);
    bp::class_<LodaxStringIterator>("LodaxStringIterator", bp::no_init)
        .def("__next__", &LodaxStringIterator::Next)
        .def("__iter__", &IterateSelf);
    bp::class_<LodaxFileIterator>("LodaxFileIterator", bp::init<>())
        .def("__next__", &LodaxFileIterator::Next)
        .def("__iter__", &IterateSelf);
}
