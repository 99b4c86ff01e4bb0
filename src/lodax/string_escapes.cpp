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

}  // namespace

void ConvertEscapes(std::string& text, bool& valid) {
  valid = true;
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
    switch (e) {
      case 'a':
        text[w++] = 7;
        break;
      case 'b':
        text[w++] = 8;
        break;
      case 'f':
        text[w++] = 12;
        break;
      case 'n':
        text[w++] = 10;
        break;
      case 'r':
        text[w++] = 13;
        break;
      case 't':
        text[w++] = 9;
        break;
      case 'v':
        text[w++] = 11;
        break;
      default:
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
    }
  }
  text.resize(w);
}

void ConvertJsonEscapes(std::string& text, bool& valid, bool& expression_form) {
  valid = true;
  const size_t n = text.size();
  expression_form =
      n >= 4 && text[0] == '\\' && text[1] == '/' && text[n - 2] == '\\' && text[n - 1] == '/';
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
    switch (e) {
      case 'b':
        text[w++] = 8;
        break;
      case 'f':
        text[w++] = 12;
        break;
      case 'n':
        text[w++] = 10;
        break;
      case 'r':
        text[w++] = 13;
        break;
      case 't':
        text[w++] = 9;
        break;
      case 'u': {
        unsigned cp = 0;
        for (int i = 0; i < 4; ++i) {
          int h = r + i < n ? HexValue(text[r + i]) : -1;
          if (h < 0) {
            valid = false;
            text.resize(w);
            return;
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
            if (h < 0) paired = false;
            else low = low * 16 + static_cast<unsigned>(h);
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
        break;
      }
      default:
        text[w++] = e;  // \" \\ \/ and any other character
    }
  }
  text.resize(w);
}

}  // namespace lodax
