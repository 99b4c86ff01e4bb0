// What a submit engine built, as text to compare between two engines: a
// record's attributes as "name = text" lines, and an engine fed a
// description and its base record made, as the replay tests and the replay
// fuzz target both need (no test framework here: the fuzz target has none).
#ifndef TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H
#define TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H

#include <cstdint>
#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/submit/submit_utils.h"

namespace submit_test {

// Every attribute a record shows (its own over its chained parents'), one
// "name = text" line each, in name order ignoring case.
inline std::string whole_record(const lodax::Lodax& record) {
    AttrNameSet names;
    for (const lodax::Lodax* at = &record; at != nullptr; at = at->ChainedParent()) {
        for (const auto& entry : *at) names.insert(entry.first);
    }
    std::string text;
    for (const std::string& name : names) {
        std::string value;
        text += name + " = " + expr_to_text(record.Lookup(name), value) + "\n";
    }
    return text;
}

// A record's own attributes, one "name = text" line each, in its order.
inline std::string own_lines(const lodax::Lodax& record) {
    std::string text;
    for (const auto& entry : record) {
        std::string value;
        text += entry.first + " = " + expr_to_text(entry.second, value) + "\n";
    }
    return text;
}

// Readies an engine (replaying keyword steps or not), reads the
// description into it from the source "job.sub" and makes its base record
// as submitted by alice at a fixed time; false when either fails.
inline bool load_description(SubmitHash& hash, MacroSource& source, const std::string& description, bool replay) {
    hash.setStepReplay(replay);
    hash.initialize();
    hash.addSource("job.sub", source);
    MacroStreamMemoryFile stream(description.c_str(), static_cast<int64_t>(description.size()), source);
    std::string errmsg;
    auto accept_line = [](void*, MacroSource&, MacroSet&, char*, std::string&) { return 0; };
    return parse_config_source(stream, 0, hash.macroSet(), 0, &hash.lookupContext(), errmsg, accept_line, nullptr) ==
               0 &&
           hash.buildBaseRecord(1700000000, "alice") == 0;
}

}  // namespace submit_test

#endif  // TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H
