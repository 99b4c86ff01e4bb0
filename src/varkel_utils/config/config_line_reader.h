// Reading logical lines of configuration text: physical lines trimmed of
// their surrounding white space, joined where a line ends in '\', with the
// two comment modes deciding what '#' lines do inside a continuation.
//
// Invariants: a returned line lives in a process-wide buffer of its reader
// kind (one for FILE input, one for in-memory text) and stays valid only
// until the next read of that kind; the buffer is released when a read
// meets the end of input.  The line counter grows by one per physical line.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_LINE_READER_H
#define VARKEL_UTILS_CONFIG_CONFIG_LINE_READER_H

#include <cstdint>
#include <cstdio>

// Line options of the readers and of MacroStream::getline.
const int CONFIG_LINE_COMMENT_ENDS = 0x1;   // a '#' line ending in '\' does not continue
const int CONFIG_LINE_SKIP_COMMENTS = 0x2;  // a '#' line inside a continuation is skipped
const int CONFIG_LINE_NEW_COMMENTS = 0x3;
const int CONFIG_LINE_OLD_COMMENTS = 0x0;

// One logical line of fp, null at the end.  flags bit 0x1 selects the old
// comment mode; otherwise the new one is used.
const char* read_config_line(FILE* fp, int& line_counter, int flags);

// The same with line options (CONFIG_LINE_*) given directly.
const char* read_config_line_opts(FILE* fp, int& line_counter, int options);

// In-memory text: size is the byte count, or negative when the text ends at
// its NUL; position advances past what was read.
struct ConfigMemoryText {
    const char* text;
    int64_t size;
    int64_t position;
};
const char* read_config_line_memory(ConfigMemoryText& input, int& line_counter, int options);

#endif
