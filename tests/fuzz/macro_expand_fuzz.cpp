// libFuzzer target for macro expansion: arbitrary texts expanded against a
// small macro set that holds ordinary values, lists, paths, expressions, a
// cycle, a self-feeding function call and a fast-growing value.
//
// The first byte chooses the pass: the main engine, the in-place engine
// (with its two options), the skipping pass, or self-reference expansion
// under a name taken from the text.  Expansion must end (the bounds turn a
// cycle or runaway growth into an error), must not crash or leak, and
// answers either a text or, after pushing an error, null.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/log/error_stack.h"

namespace {

struct Fixture {
    MacroSet set;
    ErrorStack errors;
    MacroEvalContext ctx{};
    AttrNameSet knobs{"KNOB", "LIST"};

    Fixture() {
        set.errors = &errors;
        ctx.local_name = "LOCAL";
        ctx.subsys = "SUB";
        ctx.cwd = "/work";
        const char* const values[][2] = {
            {"A", "alpha"},
            {"B", "$(A)/beta"},
            {"LOCAL.A", "local"},
            {"LIST", "x, y,,z"},
            {"NUM", "3+4"},
            {"PATH", "/a/b/c.txt"},
            {"QUOTED", "\"q\""},
            {"CYCLE1", "$(CYCLE2)"},
            {"CYCLE2", "x$(CYCLE1)"},
            {"LOOP", "$INT(LOOP)"},
            {"WIDE", "$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)"},
            {"GROW", "$(WIDE)$(WIDE)$(WIDE)$(GROW)"},
            {"KNOB", "$(DOLLAR)(A)"},
            {"CLOSE", "v)"},
            {"FMT", "%05d"},
        };
        for (const auto& v : values) macro_insert(v[0], v[1], set, kDetectedMacroSource, ctx);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = new Fixture();  // kept for the process, so it is not a leak
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.substr(0, text.find('\0'));
    Fixture& f = *fixture;
    f.errors = ErrorStack();

    switch (mode % 5) {
        case 0: {
            char* result = macro_expand(text.c_str(), f.set, f.ctx);
            if (!result && f.errors.isEmpty()) abort();
            free(result);
            break;
        }
        case 1:
        case 2: {
            std::string work = text;
            if (!macro_expand_in_place(work, mode % 5 == 1 ? 0 : MACRO_EXPAND_KEEP_DOLLAR | MACRO_EXPAND_TO_BACKSLASHES,
                                       f.set, f.ctx)) {
                if (work != text || f.errors.isEmpty()) abort();
            }
            break;
        }
        case 3: {
            std::string work = text;
            if (macro_expand_skipping(work, f.knobs, f.set, f.ctx) < 0 && f.errors.isEmpty()) abort();
            break;
        }
        default: {
            // The name is the text up to the first blank; the value the rest.
            const size_t blank = text.find(' ');
            std::string name = text.substr(0, blank);
            if (name.empty()) name = "A";
            const std::string value = blank == std::string::npos ? "" : text.substr(blank + 1);
            char* result = expand_self_refs(value.c_str(), name.c_str(), f.set, f.ctx);
            if (!result && f.errors.isEmpty()) abort();
            free(result);
            break;
        }
    }
    return 0;
}
