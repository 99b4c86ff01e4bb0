// Character sources for the Lodax tokenizer.
//
// Invariants: a text source treats a position outside its text (negative, or
// past the end of a std::string) as the end of input, so a caller that moves
// the position never makes a source read outside its text.
#include "lodax/lexer_source.h"

namespace lodax {

LexerSource::~LexerSource() = default;

// ---------------------------------------------------------------- file source

FileLexerSource::~FileLexerSource() { file_ = nullptr; }

int FileLexerSource::NextChar() {
    previous_char_ = file_ ? std::fgetc(file_) : -1;
    if (previous_char_ == EOF) previous_char_ = -1;
    return previous_char_;
}

void FileLexerSource::PushBackChar() {
    if (file_ && previous_char_ != -1) std::ungetc(previous_char_, file_);
}

bool FileLexerSource::Exhausted() { return file_ == nullptr || std::feof(file_); }

// ---------------------------------------------------------------- text source

CharLexerSource::~CharLexerSource() = default;

void CharLexerSource::PushBackChar() {
    if (position_ > 0) --position_;
}

bool CharLexerSource::Exhausted() { return !text_ || position_ < 0 || text_[position_] == '\0'; }

// -------------------------------------------------------------- string source

StringLexerSource::~StringLexerSource() = default;

void StringLexerSource::PushBackChar() {
    if (position_ > 0) --position_;
}

bool StringLexerSource::Exhausted() {
    return !text_ || position_ < 0 || static_cast<size_t>(position_) >= text_->size() || (*text_)[position_] == '\0';
}

}  // namespace lodax
