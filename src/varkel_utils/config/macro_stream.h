// Line sources of the configuration parser: a FILE the caller owns, a text
// in memory, a FILE and source the stream owns itself, and a text held as
// lines that can be rewound and re-read (with markers that keep the
// original line numbers).  Each getline returns the next logical line
// (config_line_reader.h) and counts physical lines into its MacroSource.
//
// Invariants: a returned line is valid until the next getline of any
// stream of the same kind (the readers share their buffers); source()
// always names the MacroSource whose line counter this stream advances.
#ifndef VARKEL_UTILS_CONFIG_MACRO_STREAM_H
#define VARKEL_UTILS_CONFIG_MACRO_STREAM_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "varkel_utils/config/config_line_reader.h"
#include "varkel_utils/config/macro_set.h"

class MacroStream {
public:
    virtual ~MacroStream() = default;
    // The next logical line, null at the end; options as CONFIG_LINE_*.
    virtual const char* getline(int options) = 0;
    virtual MacroSource& source() = 0;
};

class MacroStreamYourFile : public MacroStream {
public:
    MacroStreamYourFile(FILE* fp, MacroSource& source) : fp_(fp), src_(&source) {}
    const char* getline(int options) override;
    MacroSource& source() override { return *src_; }

private:
    FILE* fp_;          // opened and closed by the caller
    MacroSource* src_;  // not owned
};

class MacroStreamMemoryFile : public MacroStream {
public:
    // size: bytes, or negative when text ends at its NUL.
    MacroStreamMemoryFile(const char* text, int64_t size, MacroSource& source) : input_{text, size, 0}, src_(&source) {}
    const char* getline(int options) override;
    MacroSource& source() override { return *src_; }
    void rewind() { input_.position = 0; }
    // How far it has read, in bytes; seek puts the read position back.
    int64_t position() const { return input_.position; }
    void seek(int64_t position) { input_.position = position; }

private:
    ConfigMemoryText input_;
    MacroSource* src_;
};

class MacroStreamOwnFile : public MacroStream {
public:
    MacroStreamOwnFile() : src_{0, 0, 0, 0, -1, -2} {}
    ~MacroStreamOwnFile() override;
    // Closes the previous FILE (without waiting on a command) and opens the
    // file, or starts the command, into its own source.
    bool open(const char* path, bool is_command, MacroSet& set, std::string& errmsg);
    // close_config_source on its own FILE and source.
    int close(MacroSet& set, int status);
    const char* getline(int options) override;
    MacroSource& source() override { return src_; }

private:
    FILE* fp_ = nullptr;
    MacroSet* set_ = nullptr;
    MacroSource src_;
};

class MacroStreamText : public MacroStream {
public:
    MacroStreamText() : src_(nullptr) {}
    // Reads every logical line of fp (new comment mode).  With markers, a
    // "#opt:lineno:N" line goes before the first line when the source's
    // counter is not 0, and after every line that spanned several physical
    // lines, so getline can give the lines their original numbers.
    // Returns the number of lines read.
    int load(FILE* fp, MacroSource& source, bool with_markers);
    // Holds text as it is (lines separated by '\n').
    void set_text(const char* text);
    // Reads the held text again with another source, from the start.
    void reopen(MacroSource& source);
    void rewind();
    const char* getline(int options) override;
    MacroSource& source() override { return *src_; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    size_t position_ = 0;
    std::string line_;
    MacroSource* src_;
};

#endif
