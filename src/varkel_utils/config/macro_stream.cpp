// The configuration line sources; see macro_stream.h.
#include "varkel_utils/config/macro_stream.h"

#include <cstdlib>
#include <cstring>

#include "varkel_utils/config/config_source.h"

const char* MacroStreamYourFile::getline(int options) {
    if (fp_ == nullptr) return nullptr;
    return read_config_line_opts(fp_, src_->line, options);
}

const char* MacroStreamMemoryFile::getline(int options) { return read_config_line_memory(input_, src_->line, options); }

// Goes through close only while a FILE is still open; after an explicit close fp_ is null, so
// nothing is closed twice. The set remembered by open stands in for the argument a caller would
// give.
MacroStreamOwnFile::~MacroStreamOwnFile() {
    if (fp_ != nullptr && set_ != nullptr) close(*set_, 0);
}

bool MacroStreamOwnFile::open(const char* path, bool is_command, MacroSet& set, std::string& errmsg) {
    if (fp_ != nullptr && set_ != nullptr) close(*set_, 0);
    set_ = &set;
    fp_ = open_config_source(src_, path, is_command, set, errmsg);
    return fp_ != nullptr;
}

int MacroStreamOwnFile::close(MacroSet& set, int status) {
    if (fp_ == nullptr) return status;
    FILE* fp = fp_;
    // Cleared before the source is closed, so a second close, or the destructor, finds null and
    // just hands back its status.
    fp_ = nullptr;
    return close_config_source(fp, src_, set, status);
}

const char* MacroStreamOwnFile::getline(int options) {
    if (fp_ == nullptr) return nullptr;
    return read_config_line_opts(fp_, src_.line, options);
}

int MacroStreamText::load(FILE* fp, MacroSource& source, bool with_markers) {
    src_ = &source;
    text_.clear();
    position_ = 0;
    int lines = 0;
    // Counts in a copy, so source.line keeps its starting value and getline can advance it again
    // from there.
    int counter = source.line;
    auto add = [this](const std::string& line) {
        if (!text_.empty()) text_ += '\n';
        text_ += line;
    };
    if (with_markers && counter != 0) add("#opt:lineno:" + std::to_string(counter));
    for (;;) {
        int before = counter;
        const char* line = read_config_line_opts(fp, counter, CONFIG_LINE_NEW_COMMENTS);
        if (line == nullptr) break;
        add(line);
        ++lines;
        if (with_markers && counter - before > 1) add("#opt:lineno:" + std::to_string(counter));
    }
    return lines;
}

void MacroStreamText::set_text(const char* text) {
    text_ = text ? text : "";
    position_ = 0;
}

void MacroStreamText::reopen(MacroSource& source) {
    src_ = &source;
    position_ = 0;
}

void MacroStreamText::rewind() { position_ = 0; }

const char* MacroStreamText::getline(int) {
    static const char kMarker[] = "#opt:lineno:";
    for (;;) {
        // The end is one past the size, not the size itself: "a\n" gives "a" and then an empty
        // line, while an empty text gives no line at all.
        if (text_.empty() || position_ > text_.size()) return nullptr;
        size_t end = text_.find('\n', position_);
        if (end == std::string::npos) end = text_.size();
        line_.assign(text_, position_, end - position_);
        position_ = end + 1;
        if (line_.compare(0, sizeof kMarker - 1, kMarker) == 0) {
            if (src_ != nullptr) src_->line = std::atoi(line_.c_str() + sizeof kMarker - 1);
            continue;
        }
        if (src_ != nullptr) src_->line += 1;
        return line_.c_str();
    }
}
