// MapFile: identity maps.  A canonicalization table turns an authenticated
// name (a method and a principal) into a canonical name; a user-map table
// turns a canonical name into a user.  Both are read from text in the same
// line format and asked in order, the first entry that matches answering,
// with the groups of a regular expression substituted into the answer.
//
// Format: one record a line, fields separated by blanks and tabs.  A field
// may be written in double quotes (whitespace kept; \" is a quote, any other
// backslash pair stays as written).  A line whose first field is empty or
// starts with '#' is skipped.  Canonicalization lines hold a method, a
// principal and the canonical text; user-map lines a canonical name and a
// user.  Without hash-key mode the principal (or canonical name) is always
// a regular expression; in hash-key mode only one written /pattern/ (with
// optional i for caseless and U for ungreedy directly after it; \/ inside
// does not close it) is, and any other is a literal key that must equal the
// input exactly.  Patterns without flags are case-sensitive and greedy.  In the answer,
// \d stands for group d of the match (group 0 for a literal key).
//
// Invariants:
// - Methods compare ignoring case; the user-map table is kept under no
//   method.  Each method's entries keep file order; consecutive literal
//   keys share one table, where the first canonical text of a key stays.
// - Every text lives in the map's string pool until clear() or destruction.
// - A bad canonicalization line, or an expression that does not compile,
//   is logged and skipped; the rest of the source still loads.
// - Expressions run under match and depth limits; one that runs past them
//   is logged and counts as no match.
// - Reading is const and keeps no state between calls; loading is not
//   locked, so a map is filled before it is shared.
#ifndef VARKEL_UTILS_LODAX_EXT_MAP_FILE_H
#define VARKEL_UTILS_LODAX_EXT_MAP_FILE_H

#include <memory>
#include <string>

class MyStringSource;

class MapFile {
public:
    MapFile();
    ~MapFile();
    MapFile(const MapFile&) = delete;
    MapFile& operator=(const MapFile&) = delete;

    // Frees every entry and every method; the map is empty afterwards.
    void clear();

    // 0 once the file was read (bad lines are logged and skipped), -1 when
    // it cannot be opened (logged).
    int parseCanonicalizationFile(const char* filename, bool assume_hash);
    // Always 0; name is used in messages.
    int parseCanonicalization(MyStringSource& source, const char* name, bool assume_hash);
    // 0, the number of the first line without a user (the lines before it
    // stay loaded), or -1 when the file cannot be opened (logged).
    int parseUsermapFile(const char* filename, bool assume_hash);
    int parseUsermap(MyStringSource& source, const char* name, bool assume_hash);

    // 0 with the canonical text appended to result when an entry of the
    // method matches the principal; -1 otherwise (result untouched).
    int canonicalize(const char* method, const char* principal, std::string& result) const;
    // The same over the user-map table.
    int mapToUser(const char* canonical, std::string& result) const;

    // The names the record layer's user maps use.  loadFile and loadText
    // parse canonicalization lines (the flag is the hash-key mode);
    // mapPrincipal replaces output rather than appending to it.
    int loadFile(const char* path, bool assume_hash) { return parseCanonicalizationFile(path, assume_hash); }
    int loadText(const char* name, const char* text, bool assume_hash);
    int mapPrincipal(const char* method, const char* input, std::string& output) const;
    // No method and no user-map entry.
    bool empty() const;

private:
    struct Tables;
    std::unique_ptr<Tables> tables_;
};

#endif
