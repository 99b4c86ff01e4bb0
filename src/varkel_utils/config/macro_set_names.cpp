// Names around the macro set (see macro_set.h): which texts may name a
// setting, the key a remote configuration query asks for, and the origin
// text of a value's metadata.
//
// Invariants: only ASCII classes are used (never the locale); the query
// name is a fresh malloc'd text or null, never a pointer into the query.
#include "varkel_utils/config/macro_set.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/param_defaults.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_name_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

char* malloc_copy(const char* begin, size_t n) {
    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out == nullptr) VARKEL_FATAL("Out of memory!");
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return out;
}

// The text [begin, end) without its trailing blanks, malloc'd.
char* copy_trimmed(const char* begin, const char* end) {
    while (end > begin && is_blank(end[-1])) --end;
    return malloc_copy(begin, static_cast<size_t>(end - begin));
}

// "use CATEGORY : Knob" names the metaknob as "$CATEGORY.Knob".
char* metaknob_query_name(const char* text) {
    const char* category = skip_name_blanks(text);
    const char* colon = std::strchr(category, ':');
    if (colon == nullptr) return nullptr;
    const char* category_end = colon;
    while (category_end > category && is_blank(category_end[-1])) --category_end;
    const std::string cat(category, category_end);

    std::string knob;
    const char* p = colon + 1;
    while (*p) {
        while (*p && (is_blank(*p) || *p == ',')) ++p;
        if (*p == '\0') break;
        const char* word = p;
        while (*p && !is_blank(*p) && *p != ',') ++p;
        if (!knob.empty()) return nullptr;  // a second knob
        knob.assign(word, p);
    }
    if (knob.empty() || metaknob_flat_index(cat.c_str(), knob.c_str()) < 0) return nullptr;
    std::string name = "$" + cat + "." + knob;
    return malloc_copy(name.c_str(), name.size());
}

}  // namespace

bool param_name_is_valid(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!ascii_isalnum(c) && c != '_' && c != '.' && c != '/') return false;
    }
    return true;
}

char* normalize_config_query_name(const char* text) {
    if (text == nullptr) return nullptr;
    const char* p = skip_name_blanks(text);
    if (ascii_strnicmp(p, "use ", 4) == 0) return metaknob_query_name(p + 4);
    const char* eq = std::strchr(p, '=');
    if (eq == nullptr) return nullptr;
    return copy_trimmed(p, eq);
}

const char* MacroMeta::appendSource(MyString& text, const MacroSet* set) const {
    const MacroSet& owner = set != nullptr ? *set : config_macro_set();
    if (source_id >= 0 && static_cast<size_t>(source_id) < owner.sources.size()) text += owner.sources[source_id];
    if (source_line >= 0) {
        text.appendFormat(", line %d", source_line);
        if (const ParamTableRow* knob = metaknob_flat_row(knob_id)) {
            text.appendFormat(", use %s+%d", knob->key, knob_offset);
        }
    }
    return text.c_str();
}

const char* MacroMeta::getSource(MyString& text, const MacroSet* set) const {
    text = "";
    return appendSource(text, set);
}
