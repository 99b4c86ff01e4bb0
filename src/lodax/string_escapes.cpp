// The escape converters for the bodies of quoted strings: the native form
// (C-like escapes with octal bytes) and the JSON form (\uXXXX as UTF-8,
// surrogate pairs joined into one code point).
//
// Invariants: both convert in one left-to-right pass writing over the text,
// which only ever shrinks; neither reads outside the text.
#include "lodax/tokenizer.h"

namespace lodax {

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The control characters both dialects name by a letter; only the native
// form has \a and \v (in JSON they stand for the letter itself).
int NamedControl(char e, bool native) {
    switch (e) {
        case 'b': return 8;
        case 'f': return 12;
        case 'n': return 10;
        case 'r': return 13;
        case 't': return 9;
        case 'a': return native ? 7 : -1;
        case 'v': return native ? 11 : -1;
        default: return -1;
    }
}

// The pass both dialects share: plain bytes and a lone trailing backslash are
// copied, named controls are written, and every other escape goes to `other`
// with the read position already past the escape letter. `other` returns
// false to end the text at what has been written so far.
template <typename Other>
void RewriteEscapes(std::string& text, bool native, Other other) {
    const size_t n = text.size();
    size_t r = 0, w = 0;
    while (r < n) {
        char c = text[r];
        if (c != '\\' || r + 1 >= n) {
            text[w++] = c;
            ++r;
            continue;
        }
        char e = text[r + 1];
        r += 2;
        int control = NamedControl(e, native);
        if (control >= 0) {
            text[w++] = static_cast<char>(control);
        } else if (!other(e, r, w)) {
            break;
        }
    }
    text.resize(w);
}

}  // namespace

void ConvertEscapes(std::string& text, bool& valid) {
    valid = true;
    const size_t n = text.size();
    RewriteEscapes(text, true, [&](char e, size_t& r, size_t& w) {
        if (IsOctal(e)) {
            int value = e - '0';
            if (r < n && IsOctal(text[r])) {
                value = value * 8 + (text[r++] - '0');
                if (value < 32 && r < n && IsOctal(text[r])) {
                    value = value * 8 + (text[r++] - '0');
                }
            }
            if (value == 0) valid = false;
            text[w++] = static_cast<char>(value);
        } else {
            // \" \' \? \\ and every unknown escape give the character.
            text[w++] = e;
        }
        return true;
    });
}

void ConvertJsonEscapes(std::string& text, bool& valid, bool& expression_form) {
    valid = true;
    const size_t n = text.size();
    expression_form = n >= 4 && text[0] == '\\' && text[1] == '/' && text[n - 2] == '\\' && text[n - 1] == '/';
    RewriteEscapes(text, false, [&](char e, size_t& r, size_t& w) {
        if (e != 'u') {
            text[w++] = e;  // \" \\ \/ and any other character
            return true;
        }
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
            int h = r + i < n ? HexValue(text[r + i]) : -1;
            if (h < 0) {
                valid = false;
                return false;
            }
            cp = cp * 16 + static_cast<unsigned>(h);
        }
        r += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            // UTF-16 surrogates: a high half followed by a low half is one
            // code point above U+FFFF; a lone half has no UTF-8 form and
            // becomes U+FFFD, so the text stays valid UTF-8.
            unsigned low = 0;
            bool paired = cp <= 0xDBFF && r + 6 <= n && text[r] == '\\' && text[r + 1] == 'u';
            for (int i = 0; paired && i < 4; ++i) {
                int h = HexValue(text[r + 2 + i]);
                if (h < 0)
                    paired = false;
                else
                    low = low * 16 + static_cast<unsigned>(h);
            }
            if (paired && low >= 0xDC00 && low <= 0xDFFF) {
                r += 6;
                unsigned full = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                text[w++] = static_cast<char>(0xF0 | (full >> 18));
                text[w++] = static_cast<char>(0x80 | ((full >> 12) & 0x3F));
                text[w++] = static_cast<char>(0x80 | ((full >> 6) & 0x3F));
                text[w++] = static_cast<char>(0x80 | (full & 0x3F));
            } else {
                text[w++] = static_cast<char>(0xEF);
                text[w++] = static_cast<char>(0xBF);
                text[w++] = static_cast<char>(0xBD);
            }
        } else if (cp == 0) {
            valid = false;
        } else if (cp < 0x80) {
            text[w++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            text[w++] = static_cast<char>(0xC0 | (cp >> 6));
            text[w++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            text[w++] = static_cast<char>(0xE0 | (cp >> 12));
            text[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            text[w++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    });
}

}  // namespace lodax
