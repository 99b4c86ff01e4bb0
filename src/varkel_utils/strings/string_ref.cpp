// Comparisons of the non-owning text references; see string_ref.h.
#include "varkel_utils/strings/internal/string_ref.h"

#include <cstring>

#include "platform/ascii_text.h"

namespace {
// Compares text references exactly or without regard to ASCII case. Each operator passes the raw
// pointers to one of three helpers, which settle null before any character is read. The pointer
// test makes two nulls equal, while null and "" differ.
bool same_text(const char* a, const char* b) {
    if (a == b) return true;
    return a && b && strcmp(a, b) == 0;
}
bool same_text_nocase(const char* a, const char* b) {
    if (a == b) return true;
    return a && b && ascii_stricmp(a, b) == 0;
}
// Nulls first; two nulls are not ordered.
bool text_less(const char* a, const char* b, int (*cmp)(const char*, const char*)) {
    // Null sorts before every text, even "". Two nulls give false both ways, which agrees with
    // their being equal and keeps the ordering strict.
    if (!a) return b != nullptr;
    if (!b) return false;
    return cmp(a, b) < 0;
}
}  // namespace

bool operator==(const StringRef& a, const StringRef& b) { return same_text(a.c_str(), b.c_str()); }
bool operator==(const StringRef& a, const char* b) { return same_text(a.c_str(), b); }
bool operator<(const StringRef& a, const StringRef& b) { return text_less(a.c_str(), b.c_str(), strcmp); }
bool operator<(const StringRef& a, const char* b) { return text_less(a.c_str(), b, strcmp); }

bool operator==(const StringRefNoCase& a, const StringRefNoCase& b) { return same_text_nocase(a.c_str(), b.c_str()); }
bool operator==(const StringRefNoCase& a, const char* b) { return same_text_nocase(a.c_str(), b); }
bool operator<(const StringRefNoCase& a, const char* b) { return text_less(a.c_str(), b, ascii_stricmp); }
