// Character sources for the Lodax tokenizer: a stdio stream, a NUL-terminated
// text or a std::string, read one byte at a time.
//
// Invariants: characters are delivered as 0..255 (bytes read unsigned) and -1
// means the end of input; every source remembers the last value it delivered
// (its previous character).  A source never owns its input: the caller keeps
// the stream or text alive while the source is in use, and a file source never
// closes its stream.
#ifndef LODAX_LEXER_SOURCE_H
#define LODAX_LEXER_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace lodax {

class LexerSource {
public:
    LexerSource() = default;
    LexerSource(const LexerSource&) = delete;
    LexerSource& operator=(const LexerSource&) = delete;
    virtual ~LexerSource();

    // The next character, remembered as the previous character; -1 at the end.
    virtual int NextChar() = 0;
    virtual int PreviousChar() const { return previous_char_; }
    // Steps back one character, so the next NextChar delivers it again.
    virtual void PushBackChar() = 0;
    virtual bool Exhausted() = 0;
    // Text sources only: the current index into the text (-1 for others).
    virtual int Position() const { return -1; }

protected:
    int previous_char_ = -1;
};

// Reads a stdio stream with fgetc; steps back with ungetc.
class FileLexerSource : public LexerSource {
public:
    explicit FileLexerSource(FILE* file = nullptr) : file_(file) {}
    ~FileLexerSource() override;

    int NextChar() override;
    void PushBackChar() override;
    bool Exhausted() override;
    void ResetSource(FILE* file) { file_ = file; }

private:
    FILE* file_;
};

// Reads a NUL-terminated text from a position; the first NUL is the end.
class CharLexerSource : public LexerSource {
public:
    explicit CharLexerSource(const char* text = nullptr, int position = 0) : text_(text), position_(position) {}
    ~CharLexerSource() override;

    // Inline and final, so a tokenizer that knows its source is a text reads
    // each character without a virtual call.
    int NextChar() final {
        if (!text_ || position_ < 0 || text_[position_] == '\0') {
            previous_char_ = -1;
            return -1;
        }
        previous_char_ = static_cast<unsigned char>(text_[position_++]);
        return previous_char_;
    }
    // The characters still to come, for a reader that takes a run of them
    // at once: where they start and how many the storage holds (for this
    // source, as many as the reader likes: it must stop at the NUL that ends
    // the text).  Take(n) then takes n of them, as n NextChar calls would.
    const char* Ahead(size_t& available) const {
        available = (text_ && position_ >= 0) ? SIZE_MAX : 0;
        return available ? text_ + position_ : nullptr;
    }
    void Take(size_t count) {
        position_ += static_cast<int>(count);
        previous_char_ = static_cast<unsigned char>(text_[position_ - 1]);
    }
    // Where the next character stands in the text (at the NUL once the end
    // is reached); null when there is no text to read.
    const char* Here() const { return (text_ && position_ >= 0) ? text_ + position_ : nullptr; }
    // Stands the source as reading its text up to and including the
    // character at `at` leaves it (at the NUL that ends the text, as reading
    // to the end does); `at` points into the text, no further than that NUL.
    void ResumeAfter(const char* at) {
        const int c = static_cast<unsigned char>(*at);
        position_ = static_cast<int>(at - text_) + (c != 0 ? 1 : 0);
        previous_char_ = c != 0 ? c : -1;
    }
    void PushBackChar() override;
    bool Exhausted() override;
    int Position() const override { return position_; }
    void ResetSource(const char* text, int position = 0) {
        text_ = text;
        position_ = position;
    }

private:
    const char* text_;
    int position_;
};

// Reads a caller's std::string like a NUL-terminated text: the end is the
// first NUL byte (or the string's end), not necessarily the string's length.
class StringLexerSource : public LexerSource {
public:
    explicit StringLexerSource(const std::string* text = nullptr, int position = 0)
        : text_(text), position_(position) {}
    ~StringLexerSource() override;

    // Inline and final, as for CharLexerSource.
    int NextChar() final {
        // A negative position turns into one past any size.
        const size_t position = static_cast<size_t>(static_cast<ptrdiff_t>(position_));
        if (!text_ || position >= text_->size() || (*text_)[position] == '\0') {
            previous_char_ = -1;
            return -1;
        }
        ++position_;
        previous_char_ = static_cast<unsigned char>((*text_)[position]);
        return previous_char_;
    }
    // As for CharLexerSource; available ends at the string's end, and the
    // reader must still stop at a NUL.
    const char* Ahead(size_t& available) const {
        available =
            (text_ && position_ >= 0 && static_cast<size_t>(position_) < text_->size()) ? text_->size() - position_ : 0;
        return available ? text_->data() + position_ : nullptr;
    }
    void Take(size_t count) {
        position_ += static_cast<int>(count);
        previous_char_ = static_cast<unsigned char>((*text_)[position_ - 1]);
    }
    // As for CharLexerSource: at the string's end it points at the NUL that
    // a std::string always keeps after its characters.
    const char* Here() const {
        const size_t position = static_cast<size_t>(static_cast<ptrdiff_t>(position_));
        return (text_ && position <= text_->size()) ? text_->data() + position : nullptr;
    }
    // As for CharLexerSource.
    void ResumeAfter(const char* at) {
        const int c = static_cast<unsigned char>(*at);
        position_ = static_cast<int>(at - text_->data()) + (c != 0 ? 1 : 0);
        previous_char_ = c != 0 ? c : -1;
    }
    void PushBackChar() override;
    bool Exhausted() override;
    int Position() const override { return position_; }
    void ResetSource(const std::string* text, int position = 0) {
        text_ = text;
        position_ = position;
    }

private:
    const std::string* text_;
    int position_;
};

}  // namespace lodax

#endif  // LODAX_LEXER_SOURCE_H
