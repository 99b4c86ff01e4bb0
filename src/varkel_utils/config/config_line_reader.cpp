// The logical-line readers; see config_line_reader.h.  Both kinds share one
// joining routine over a "next physical line" step, so FILE input and
// in-memory text follow exactly the same continuation and comment rules.
#include "varkel_utils/config/config_line_reader.h"

#include <cstring>
#include <string>

#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// Smallest capacity a read starts with, and the slack added when a long joined line outgrows its
// buffer, so that many short pieces do not each reallocate.
const size_t kLineBufferStep = 4096;

// Appends the next physical line (without its '\n') to out; false when the
// input was already at its end.
class PhysicalLines {
public:
    virtual ~PhysicalLines() = default;
    virtual bool next(std::string& out) = 0;
};

class FileLines : public PhysicalLines {
public:
    explicit FileLines(FILE* fp) : fp_(fp) {}
    // The stream is locked once for the line, not once for each character.
    bool next(std::string& out) override {
        flockfile(fp_);
        int c = getc_unlocked(fp_);
        // One character is enough to count, even a lone '\n': a blank line is still a line, and a
        // last line without '\n' is returned. Only an immediate EOF gives false.
        const bool any = c != EOF;
        while (c != EOF && c != '\n') {
            out.push_back(static_cast<char>(c));
            c = getc_unlocked(fp_);
        }
        funlockfile(fp_);
        return any;
    }

private:
    FILE* fp_;
};

class MemoryLines : public PhysicalLines {
public:
    explicit MemoryLines(ConfigMemoryText& in) : in_(in) {}
    bool next(std::string& out) override {
        if (in_.text == nullptr) return false;
        int64_t pos = in_.position;
        // With a size given, a NUL is an ordinary byte and only the count ends the text.
        auto at_end = [&](int64_t p) { return in_.size < 0 ? in_.text[p] == '\0' : p >= in_.size; };
        if (at_end(pos)) return false;
        int64_t start = pos;
        while (!at_end(pos) && in_.text[pos] != '\n') ++pos;
        out.append(in_.text + start, static_cast<size_t>(pos - start));
        // Steps over the '\n' but never beyond the end. For "a\nb" with size 3 the position goes
        // 0, 2, 3, and the next call returns false.
        in_.position = at_end(pos) ? pos : pos + 1;
        return true;
    }

private:
    ConfigMemoryText& in_;
};

void reserve_step(std::string& buffer) {
    if (buffer.capacity() < kLineBufferStep) buffer.reserve(kLineBufferStep);
}

const char* read_logical(PhysicalLines& in, std::string& buffer, int& line_counter, int options) {
    reserve_step(buffer);
    buffer.clear();
    std::string piece;
    bool first = true;
    for (;;) {
        piece.clear();
        if (!in.next(piece)) {
            // Input that ends inside a continuation still yields what was joined so far; the call
            // after that finds nothing and frees the buffer by the swap, which clear() would not
            // do.
            if (first || buffer.empty()) {
                std::string().swap(buffer);
                return nullptr;
            }
            return buffer.c_str();
        }
        ++line_counter;
        trim(piece);
        // Both tests run on the trimmed piece, so white space after a '\' does not stop the
        // continuation.
        bool is_comment = !piece.empty() && piece[0] == '#';
        bool continues = !piece.empty() && piece.back() == '\\';
        if (first && is_comment && (options & CONFIG_LINE_COMMENT_ENDS)) {
            buffer = piece;
            return buffer.c_str();
        }
        // The comment's text is dropped, but its own last character still decides: with a '\' the
        // joining goes on, without one the logical line ends here.
        if (!first && is_comment && (options & CONFIG_LINE_SKIP_COMMENTS)) {
            if (continues) continue;
            return buffer.c_str();
        }
        first = false;
        // Only the '\' goes; a space before it stays, so "A = x \" followed by "y" joins to "A = x
        // y".
        if (continues) piece.pop_back();
        if (buffer.capacity() < buffer.size() + piece.size() + 6)
            buffer.reserve(buffer.size() + piece.size() + 6 + kLineBufferStep);
        buffer += piece;
        if (!continues) return buffer.c_str();
    }
}

std::string& file_buffer() {
    static std::string buffer;
    return buffer;
}

std::string& memory_buffer() {
    static std::string buffer;
    return buffer;
}

}  // namespace

const char* read_config_line_opts(FILE* fp, int& line_counter, int options) {
    FileLines lines(fp);
    return read_logical(lines, file_buffer(), line_counter, options);
}

const char* read_config_line(FILE* fp, int& line_counter, int flags) {
    // Bit 0x1 has opposite senses here: in flags it asks for the old mode, while in the options it
    // is CONFIG_LINE_COMMENT_ENDS, half of the new mode.
    return read_config_line_opts(fp, line_counter, (flags & 0x1) ? CONFIG_LINE_OLD_COMMENTS : CONFIG_LINE_NEW_COMMENTS);
}

const char* read_config_line_memory(ConfigMemoryText& input, int& line_counter, int options) {
    MemoryLines lines(input);
    return read_logical(lines, memory_buffer(), line_counter, options);
}
