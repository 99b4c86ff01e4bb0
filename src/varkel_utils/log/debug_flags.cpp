// The vocabulary of the category-and-flags word: the category table, the
// process-wide filter values, the debug-flag list parser and the category
// text of an output.
//
// Invariant: the category table is in index order; its names are both the
// words the parser accepts and the names shown in headers.
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"

// Both masks hold one bit per category index: the basic one filters plain messages, the verbose
// one those that carry verbosity bits.
uint32_t debug_basic_mask = 0;
uint32_t debug_verbose_mask = 0;
uint32_t debug_header_options = 0;

namespace {

const char* const kCategoryNames[32] = {
    "D_ALWAYS",   "D_ERROR",    "D_STATUS",      "D_GENERAL",   "D_JOB",      "D_MACHINE",    "D_CONFIG",
    "D_PROTOCOL", "D_PRIV",     "D_DAEMONCORE",  "D_FULLDEBUG", "D_SECURITY", "D_COMMAND",    "D_MATCH",
    "D_NETWORK",  "D_KEYBOARD", "D_PROCFAMILY",  "D_IDLE",      "D_THREADS",  "D_ACCOUNTANT", "D_SYSCALLS",
    "D_CKPT",     "D_HOSTNAME", "D_PERF_TRACE",  "D_LOAD",      "D_PROC",     "D_NFS",        "D_AUDIT",
    "D_TEST",     "D_STATS",    "D_MATERIALIZE", "D_31",
};

constexpr uint32_t kAllCategories = 0xffffffffu;

struct WordMeaning {
    uint32_t header;
    uint32_t mask;
};

// Header options and categories a word stands for; value may be doubled and
// the fulldebug mark changed by "D_FULLDEBUG".
WordMeaning word_meaning(const char* word, int& value, bool& fulldebug) {
    struct Option {
        const char* name;
        uint32_t header;
    };
    static const Option kOptions[] = {
        {"D_PID", D_PID},
        {"D_FDS", D_FDS},
        {"D_IDENT", D_IDENT},
        {"D_EXPR", D_EXPR},
        {"D_LEVEL", D_CAT},
        {"D_CATEGORY", D_CAT},
        {"D_CAT", D_CAT},
        {"D_SUB_SECOND", D_SUB_SECOND},
        {"D_TIMESTAMP", D_TIMESTAMP},
        {"D_BACKTRACE", D_BACKTRACE},
    };
    if (ascii_stricmp(word, "D_ALL") == 0) return {D_PID | D_FDS | D_CAT, kAllCategories};
    if (ascii_stricmp(word, "D_ANY") == 0) return {0, kAllCategories};
    for (const Option& o : kOptions)
        if (ascii_stricmp(word, o.name) == 0) return {o.header, 0};
    // Tested before the category table, so the table entry of the same name is not reached from
    // here. A plain "D_FULLDEBUG" raises value from 1 to 2, which makes the caller set the
    // D_ALWAYS bit in both masks; "-D_FULLDEBUG" stays at 0 and clears the mark.
    if (ascii_stricmp(word, "D_FULLDEBUG") == 0) {
        value *= 2;
        fulldebug = value != 0;
        return {0, 1u << D_ALWAYS};
    }
    if (ascii_stricmp(word, "D_FAILURE") == 0) return {D_FAILURE, 1u << D_ERROR};
    for (int i = 0; i < 32; ++i)
        if (ascii_stricmp(word, kCategoryNames[i]) == 0) return {0, 1u << i};
    // An unknown word stands for nothing, so the caller's masks and options stay as they were.
    return {0, 0};
}

}  // namespace

const char* debug_category_name(int index) { return kCategoryNames[index & D_CATEGORY_MASK]; }

void parse_debug_flags(const char* text, int flags, uint32_t& header_options, uint32_t& basic_mask,
                       uint32_t& verbose_mask) {
    header_options |= static_cast<uint32_t>(flags) & ~0x7ffu;
    bool fulldebug = (flags & D_FULLDEBUG) != 0;
    bool verbosity_syntax = false;

    if (text != nullptr) {
        std::string copy(text);
        size_t pos = 0;
        while (pos < copy.size()) {
            size_t start = copy.find_first_not_of("|, ", pos);
            if (start == std::string::npos) break;
            size_t end = copy.find_first_of("|, ", start);
            if (end == std::string::npos) end = copy.size();
            std::string word = copy.substr(start, end - start);
            pos = end;

            int value = 1;
            if (word[0] == '-' || word[0] == '+') {
                value = word[0] == '+' ? 1 : 0;
                word.erase(0, 1);
            }
            size_t colon = word.find(':');
            if (colon != std::string::npos) {
                verbosity_syntax = true;
                char next = colon + 1 < word.size() ? word[colon + 1] : '\0';
                // Only one digit after the colon counts, and it overrides the sign: "-D_JOB:2" has
                // value 2, while "D_JOB:" keeps 1.
                if (ascii_isdigit(next)) value = next - '0';
                word.resize(colon);
            }
            WordMeaning m = word_meaning(word.c_str(), value, fulldebug);
            // Value 1 sets the basic bit, and 2 or more sets the verbose bit as well. Value 0
            // takes away header options and verbose bits, while basic bits stay set.
            if (value != 0) {
                header_options |= m.header;
                basic_mask |= m.mask;
                if (value > 1) verbose_mask |= m.mask;
            } else {
                header_options &= ~m.header;
                verbose_mask &= ~m.mask;
            }
        }
    }

    // Once a word has a colon, verbosity is per category and D_FULLDEBUG no longer spreads. From
    // basic 7 and verbose 0, "D_FULLDEBUG D_JOB" ends with 0x17 in both masks, whereas
    // "D_FULLDEBUG D_JOB:1" leaves only bit 0 verbose and adds the D_CATEGORY_FULLDEBUG bit to the
    // basic mask.
    if (verbosity_syntax) {
        if (verbose_mask & 1u) basic_mask |= 1u << D_CATEGORY_FULLDEBUG;
    } else if (fulldebug) {
        verbose_mask |= basic_mask;
    }
}

void set_debug_category_flag(const char* text, int flags, uint32_t& header_options, uint32_t& basic_mask,
                             uint32_t& verbose_mask) {
    basic_mask |= 1u << (flags & D_CATEGORY_MASK);
    // The verbose mask takes in the whole basic mask here, including bits the caller had set
    // before, not just the category of flags.
    if (flags & D_VERBOSE_MASK) verbose_mask |= basic_mask;
    parse_debug_flags(text, flags & ~0xff, header_options, basic_mask, verbose_mask);
}

void set_debug_flags(const char* text, int flags) {
    // The start value 7 is bits 0 to 2, so D_ALWAYS, D_ERROR and D_STATUS are on whatever the text
    // says. Working in locals keeps the previous settings from carrying over.
    uint32_t header = 0, basic = 7, verbose = 0;
    set_debug_category_flag(text, flags, header, basic, verbose);
    debug_header_options = header;
    debug_basic_mask = basic;
    debug_verbose_mask = verbose;
}

bool debug_output_accepts(const DebugOutputInfo& out, int flags) {
    int category = flags & D_CATEGORY_MASK;
    // D_ALWAYS is decided by takes_all alone, even when category_mask has its bit. Other
    // categories follow the output's own mask, and a mask of 0 falls back to the process-wide
    // filters.
    if (category == D_ALWAYS) return out.takes_all;
    uint32_t bit = 1u << category;
    if (out.category_mask != 0) return (out.category_mask & bit) != 0;
    return ((flags & D_VERBOSE_MASK) ? debug_verbose_mask : debug_basic_mask) & bit;
}

std::string debug_category_text(const DebugOutputInfo& out) {
    uint32_t c = out.category_mask;
    uint32_t v = out.takes_all ? debug_verbose_mask : 0;
    std::string text;
    auto add = [&text](const char* word) {
        if (!text.empty()) text += ' ';
        text += word;
    };
    // Equal masks mean that each chosen category is verbose, so one word replaces a ":2" on each.
    // Clearing v keeps the loop from adding the suffixes.
    if (c != 0 && c == v) {
        add("D_FULLDEBUG");
        v = 0;
    }
    if (c == kAllCategories) {
        const uint32_t all = D_PID | D_FDS | D_CAT;
        add((out.header_options & all) == all ? "D_ALL" : "D_ANY");
        c = 0;
    }
    // A bit in either mask is enough to list a category: with c 0x10 and v 0x12 the text is
    // "D_ERROR:2 D_JOB:2".
    for (int i = 0; i < 32; ++i) {
        if (i == D_CATEGORY_FULLDEBUG) continue;
        uint32_t bit = 1u << i;
        if (!((c | v) & bit)) continue;
        std::string item = kCategoryNames[i];
        if (v & bit) item += ":2";
        add(item.c_str());
    }
    return text;
}
