// The record's long form for the debug log; see record_log.h.
#include "varkel_utils/record/record_log.h"

#include "lodax/unparser.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

// Builds the whole text of a record in one string and hands it to the log in a single call. logAd
// asks first whether the flags are wanted, then format_record_lines walks the chained parent and
// the record with one shared writer.
void append_line(std::string& out, lodax::LodaxUnParser& writer, const std::string& name,
                 const lodax::ExprTree* expr, bool exclude_private) {
    if (exclude_private && IsPrivateAttribute(name)) return;
    out += name;
    out += " = ";
    writer.Print(out, expr);
    out += "\n";
}

}  // namespace

void format_record_lines(std::string& out, const lodax::Lodax& record, bool exclude_private) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true, true);
    if (const lodax::Lodax* parent = record.ChainedParent()) {
        for (const auto& entry : *parent) {
            // The record's own value shadows the parent's: with A = 1 in the parent and A = 2 in
            // the record, only the line A = 2 is written.
            if (record.LookupLocal(entry.first)) continue;
            append_line(out, writer, entry.first, entry.second, exclude_private);
        }
    }
    for (const auto& entry : record) append_line(out, writer, entry.first, entry.second, exclude_private);
}

void logAd(int flags, const lodax::Lodax& record, bool exclude_private) {
    if (!is_debug_level_wanted(flags)) return;
    std::string text;
    format_record_lines(text, record, exclude_private);
    dprintf(flags | D_BARE, "%s", text.c_str());
}
