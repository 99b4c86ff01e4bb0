// MapFile: a table of mapping rules, each a method, a principal and a
// canonical text, read from a file or a text in the identity-map format
// and asked to map an input under a method.
//
// This is the part of the security layer's map matcher that the record
// layer's user maps need; the security layer will hold the full matcher.
//
// Format: one rule a line, three fields separated by white space; a field
// may be written in double quotes (a backslash keeps the next character),
// blank lines and lines starting with '#' are skipped.  With regular
// expressions allowed, a principal written /pattern/ (optionally followed
// by i for caseless) is searched for in the input, and \1 to \9 in the
// canonical text stand for its groups; any other principal must equal the
// input exactly.
//
// Invariants: rules keep their order and the first that matches answers;
// a failed load leaves the rules read before the bad line in place (the
// caller drops the map).
#ifndef VARKEL_UTILS_LODAX_EXT_MAP_FILE_H
#define VARKEL_UTILS_LODAX_EXT_MAP_FILE_H

#include <memory>
#include <string>
#include <vector>

class Regex;

class MapFile {
public:
    MapFile();
    ~MapFile();
    MapFile(const MapFile&) = delete;
    MapFile& operator=(const MapFile&) = delete;

    // 0, -1 when the file cannot be opened (logged), or minus the number of
    // the first line that does not parse.
    int loadFile(const char* path, bool allow_regex);
    // The same over a text; the name is used in messages.
    int loadText(const char* name, const char* text, bool allow_regex);
    // 0 with output set when a rule of the method (compared ignoring case)
    // matches the input, else -1.
    int mapPrincipal(const char* method, const char* input, std::string& output) const;
    bool empty() const { return rules_.empty(); }

private:
    struct Rule;
    int parseLine(const std::string& line, bool allow_regex);

    std::vector<std::unique_ptr<Rule>> rules_;
};

#endif
