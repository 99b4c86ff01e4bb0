// Reading records from Python input: the module functions parseAds,
// parseOne, parseNext and the deprecated parse, parseOld and parseOldAds,
// and the three iterator classes that carry the reading state.
//
// Invariants: every record handed out is a new LodaxWrapper of its own.
// An iterator that reads a Python file object leaves the object positioned
// right after the last record it handed out (input.h's Settle), so Python
// code and further calls go on from there; a string iterator holds its
// text's Python object and reads the text where Python keeps it (str and
// bytes cannot change).  A finished iterator stays finished.
#ifndef PYTHON_BINDINGS_COMMON_RECORD_PARSING_H
#define PYTHON_BINDINGS_COMMON_RECORD_PARSING_H

#include <boost/python/object.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "python-bindings/common/lodax_wrapper.h"

namespace lodax {
class LodaxParser;
}
class PyInputStream;

enum ParserType { PARSER_AUTO = 0, PARSER_OLD = 1, PARSER_NEW = 2 };

// New-syntax records one after another in a text: a str (read through the
// UTF-8 form Python keeps with it) or bytes, never copied, since a text of
// many records copied whole cost more than parsing it.
class LodaxStringIterator {
public:
    // text: a str or bytes object, or one that converts to a string (then
    // the iterator holds a bytes copy of it).
    explicit LodaxStringIterator(boost::python::object text);
    boost::shared_ptr<LodaxWrapper> Next();

private:
    int position_ = 0;              // -1 once finished
    boost::python::object source_;  // holds the storage text_ points into
    const char* text_ = nullptr;    // NUL-terminated, as Python keeps both
    size_t end_ = 0;                // the text's size; its first NUL, if any, ends it too
    std::shared_ptr<lodax::LodaxParser> parser_;
};

// New-syntax records read from a stream.
class LodaxFileIterator {
public:
    // Already exhausted.
    LodaxFileIterator();
    // A stream the iterator neither owns nor positions.
    explicit LodaxFileIterator(FILE* file);
    // A stream made from source; reopened where source stands when something
    // else has moved it since the last record.
    LodaxFileIterator(std::shared_ptr<PyInputStream> stream, boost::python::object source);
    boost::shared_ptr<LodaxWrapper> Next();

private:
    bool done_;
    // Set while Next reads: it waits without the interpreter lock, so
    // another Python thread could otherwise enter the same parser.
    bool busy_ = false;
    FILE* file_ = nullptr;
    std::shared_ptr<lodax::LodaxParser> parser_;
    std::shared_ptr<PyInputStream> stream_;
    boost::python::object source_;
};

// Old-syntax records (one attribute per line, a blank line between
// records) read from a Python iterator of lines.
class OldLodaxIterator {
public:
    explicit OldLodaxIterator(boost::python::object source);
    boost::shared_ptr<LodaxWrapper> Next();

private:
    bool done_ = false;
    bool source_has_next_;
    boost::shared_ptr<LodaxWrapper> current_;
    boost::python::object source_;
};

// True when the input holds old-syntax records (see the Auto parser).
bool IsOldRecordInput(boost::python::object input);

boost::python::object ParseAds(boost::python::object input, ParserType parser);
boost::shared_ptr<LodaxWrapper> ParseOne(boost::python::object input, ParserType parser);
boost::python::object ParseNext(boost::python::object input, ParserType parser);
LodaxWrapper* ParseText(const std::string& text);
LodaxWrapper* ParseFile(FILE* file);
LodaxWrapper* ParseOld(boost::python::object input);
OldLodaxIterator ParseOldAds(boost::python::object input);

// Registers the Parser enumeration.
void RegisterParserEnum();
// Registers the module functions parse ... parseNext in their order.
void RegisterParsingFunctions();
// Registers the three iterator classes.
void RegisterIteratorClasses();

#endif
