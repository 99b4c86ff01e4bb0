// UTF-16 text (the wide strings of the Windows calls, as char16_t so their
// bytes match the Windows build) to and from UTF-8.  Invalid input is
// refused (false), never passed through half-converted.
#pragma once

#include <string>

namespace platform {

bool utf8_to_utf16(const std::string& in, std::u16string* out);
bool utf16_to_utf8(const std::u16string& in, std::string* out);

// Overwrites the text's characters with zeros (its length stays).
void wipe_text(std::u16string& text);
void wipe_text(std::string& text);

}  // namespace platform
