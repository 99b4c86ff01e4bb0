// The job records of loopback_records.h as JSON lines, the form a user
// would pick to send records over a socket to a JSON parser: one record a
// line, printed by the project's own JSON printer with its layout's line
// breaks and indents taken out, and a plain reader that hands out a
// socket's lines one at a time.
// Invariants: the printer writes a line break only as layout (inside a
// text it is the escape \n), so each record is exactly one line; every
// line the reader hands out is followed in its buffer by at least the
// padding it was made with, so a parser that reads past the end of its
// input in wide words (simdjson) may take it in place.
#ifndef BENCH_LOOPBACK_JSON_LINES_H
#define BENCH_LOOPBACK_JSON_LINES_H

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_records.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace loopback_records {

// `pretty` with every line break and the indent after it taken out.
inline void append_one_line(std::vector<char>& out, const std::string& pretty) {
    for (size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] != '\n') {
            out.push_back(pretty[i]);
            continue;
        }
        while (i + 1 < pretty.size() && pretty[i + 1] == ' ') ++i;
    }
}

// The same records as capture_records() sends, one JSON object a line.
inline std::vector<char> json_lines() {
    std::vector<char> lines;
    Numbers rng;
    std::string pretty;
    for (int i = 0; i < kDistinctRecords; ++i) {
        compat_lodax::Lodax record;
        fill_job(record, i, rng);
        pretty.clear();
        formatAdAsJson(pretty, record);
        append_one_line(lines, pretty);
        lines.push_back('\n');
    }
    return lines;
}

// Lines off a socket: the socket read in large pieces, a line that spans
// two pieces moved to the front of the buffer before the next read.
class LineReader {
public:
    LineReader(int fd, size_t padding) : fd_(fd), padding_(padding), buffer_(kPiece + padding) {}

    // The next line, without its line break, in [*line, *line + *size).
    bool line(const char** line, size_t* size) {
        while (true) {
            const char* start = buffer_.data() + start_;
            const void* end = memchr(start, '\n', end_ - start_);
            if (end != nullptr) {
                *line = start;
                *size = static_cast<size_t>(static_cast<const char*>(end) - start);
                start_ += *size + 1;
                return true;
            }
            if (!fill()) return false;
        }
    }

private:
    static constexpr size_t kPiece = 65536;

    // Keeps the unfinished line and reads more after it.
    bool fill() {
        memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (buffer_.size() - padding_ - end_ < kPiece / 2) buffer_.resize(buffer_.size() * 2);
        const ssize_t got = recv(fd_, buffer_.data() + end_, buffer_.size() - padding_ - end_, 0);
        if (got <= 0) return false;
        end_ += static_cast<size_t>(got);
        return true;
    }

    int fd_;
    size_t padding_;
    std::vector<char> buffer_;
    size_t start_ = 0, end_ = 0;
};

}  // namespace loopback_records

#endif
