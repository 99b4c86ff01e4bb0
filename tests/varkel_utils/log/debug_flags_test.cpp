// The debug-flag list grammar, the process-wide filter setters and the
// category text of an output.
#include <gtest/gtest.h>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_internal.h"

namespace {

// Flag lists go through parse_debug_flags, and the three masks it fills are compared: header
// options, basic categories and verbose categories. Categories are bit positions that need this
// shift, while header options such as D_PID are already masks. The later tests work on the
// process-wide masks that set_debug_flags stores and debug_category_text reads, so they set those
// back to zero before they end.
constexpr uint32_t bit(int i) { return 1u << i; }

// The first three fields are inputs and the last three are the expected masks; header and verbose
// start at zero in each case.
struct FlagCase {
    const char* text;
    int flags;
    uint32_t start_basic;
    uint32_t header;
    uint32_t basic;
    uint32_t verbose;
};

TEST(ParseDebugFlags, TableOfLists) {
    const uint32_t all = 0xffffffffu;
    // A later entry overrides an earlier one: D_SECURITY:2 then D_SECURITY:0 clears the verbose
    // bit and keeps the basic one. D_ALWAYS:2 also sets the D_CATEGORY_FULLDEBUG bit. D_FULLDEBUG
    // makes the listed categories verbose, and when it comes in through flags with no text,
    // verbose becomes a copy of the basic mask, 7. "-D_FULLDEBUG" cancels that flag, leaving
    // verbose at 0.
    const FlagCase cases[] = {
        {"D_ALL", 0, 0, D_PID | D_FDS | D_CAT, all, 0},
        {"D_ALL -D_PID", 0, 0, D_FDS | D_CAT, all, 0},
        {"+D_ANY", 0, 0, 0, all, 0},
        {"D_SECURITY:2 D_SECURITY:0", 0, 0, 0, bit(D_SECURITY), 0},
        {"D_COMMAND:2", 0, 0, 0, bit(D_COMMAND), bit(D_COMMAND)},
        {"D_COMMAND:2 D_ALWAYS:2", 0, 0, 0, bit(D_COMMAND) | bit(D_ALWAYS) | bit(D_CATEGORY_FULLDEBUG),
         bit(D_COMMAND) | bit(D_ALWAYS)},
        {"D_FULLDEBUG D_SECURITY", 0, 0, 0, bit(D_ALWAYS) | bit(D_SECURITY), bit(D_ALWAYS) | bit(D_SECURITY)},
        {"D_SECURITY:2, D_NETWORK", 0, 0, 0, bit(D_SECURITY) | bit(D_NETWORK), bit(D_SECURITY)},
        {"D_NETWORK:1", 0, 0, 0, bit(D_NETWORK), 0},
        {"||, D_JOB ,, bogus D_NOPE", 0, 0, 0, bit(D_JOB), 0},
        {"d_pid,d_cat", 0, 0, D_PID | D_CAT, 0, 0},
        {"D_LEVEL D_CATEGORY D_SUB_SECOND D_TIMESTAMP D_BACKTRACE D_IDENT D_EXPR", 0, 0,
         D_CAT | D_SUB_SECOND | D_TIMESTAMP | D_BACKTRACE | D_IDENT | D_EXPR, 0, 0},
        {"D_FAILURE", 0, 0, D_FAILURE, bit(D_ERROR), 0},
        {"-D_FULLDEBUG", D_FULLDEBUG, 7, 0, 7, 0},
        {nullptr, D_FULLDEBUG | D_PID, 7, D_PID, 7, 7},
        {"D_MATERIALIZE D_31", 0, 0, 0, bit(30) | bit(31), 0},
    };
    for (const FlagCase& c : cases) {
        uint32_t header = 0, basic = c.start_basic, verbose = 0;
        parse_debug_flags(c.text, c.flags, header, basic, verbose);
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(header, c.header);
        EXPECT_EQ(basic, c.basic);
        EXPECT_EQ(verbose, c.verbose);
    }
}

TEST(ParseDebugFlags, SetDebugFlagsStartsFromSevenAndStoresGlobals) {
    set_debug_flags("D_SECURITY D_PID", D_FULLDEBUG);
    EXPECT_EQ(debug_header_options, static_cast<uint32_t>(D_PID));
    EXPECT_EQ(debug_basic_mask, 7u | bit(D_SECURITY));
    EXPECT_EQ(debug_verbose_mask, 7u | bit(D_SECURITY));
    // Adding D_FULLDEBUG to a category asks about its verbose bit instead of its basic one.
    EXPECT_TRUE(is_debug_level_wanted(D_SECURITY | D_FULLDEBUG));
    EXPECT_FALSE(is_debug_level_wanted(D_NETWORK));
    EXPECT_TRUE(is_full_debug(D_SECURITY));
    EXPECT_FALSE(is_full_debug(D_NETWORK));
    // A second call replaces the masks: the security bit is gone and basic is back to 7.
    set_debug_flags(nullptr, D_STATUS);
    EXPECT_EQ(debug_basic_mask, 7u);
    EXPECT_EQ(debug_verbose_mask, 0u);
    debug_basic_mask = debug_verbose_mask = debug_header_options = 0;
}

TEST(DebugCategoryText, ListsCategoriesVerboseAndAll) {
    DebugOutputInfo out;
    out.takes_all = true;
    out.category_mask = bit(D_ALWAYS) | bit(D_ERROR) | bit(D_SECURITY);
    // The ":2" suffix comes from this global mask, not from the output's own fields.
    debug_verbose_mask = bit(D_SECURITY);
    EXPECT_EQ(debug_category_text(out), "D_ALWAYS D_ERROR D_SECURITY:2");

    // A full mask is shortened to D_ALL if the header has D_PID, D_FDS and D_CAT, and to D_ANY
    // with D_PID alone; verbose categories are still listed after it.
    out.category_mask = 0xffffffffu;
    out.header_options = D_PID | D_FDS | D_CAT;
    EXPECT_EQ(debug_category_text(out), "D_ALL D_SECURITY:2");
    out.header_options = D_PID;
    EXPECT_EQ(debug_category_text(out), "D_ANY D_SECURITY:2");

    // Here the category and verbose masks are equal, and the text leads with D_FULLDEBUG in place
    // of a ":2" suffix.
    out.category_mask = bit(D_SECURITY);
    EXPECT_EQ(debug_category_text(out), "D_FULLDEBUG D_SECURITY");
    debug_verbose_mask = 0;
}

TEST(DebugHelpers, FormatHexBytes) {
    const unsigned char bytes[] = {0x00, 0xab, 0x7f};
    // Three bytes need 9 characters: two digits each, two blanks and the terminator.
    char buf[16];
    EXPECT_STREQ(format_hex_bytes(buf, bytes, 3), "00 ab 7f");
    EXPECT_STREQ(format_hex_bytes(nullptr, bytes, 3), "");
    EXPECT_STREQ(format_hex_bytes(buf, bytes, 0), "");
}

}  // namespace
