// What a submit engine built, as text to compare between two engines: a
// record's attributes as "name = text" lines, a job's build and its
// errors, and an engine fed a description and its base record made, as the replay tests and the replay
// fuzz target both need (no test framework here: the fuzz target has none).
#ifndef TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H
#define TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H

#include <cstdint>
#include <string>

#include "lodax/lodax.h"
#include "varkel_utils/config/config_language.h"
#include "varkel_utils/config/macro_stream.h"
#include "varkel_utils/log/error_stack.h"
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

// What one job's build gave: the whole record (empty when it failed), its
// own attributes in their order, the base record after the job, the
// errors the build added and the keyword named with them.
struct BuiltJob {
    std::string record;
    std::string own;
    std::string base;
    std::string errors;
    std::string keyword;
};

// The text of the errors the engine added since its stack read `before`.
inline std::string errors_since(SubmitHash& hash, const std::string& before) {
    const std::string after = hash.errorStack()->joinedText(true);
    return after.substr(before.size() <= after.size() ? before.size() : 0);
}

// One job built by the engine, and what it gave.
inline BuiltJob build_job(SubmitHash& hash, JobIdPair id, int item_index, int step, bool interactive, bool remote,
                          SubmitFileCheckCallback callback, void* argument) {
    const std::string before = hash.errorStack()->joinedText(true);
    BuiltJob built;
    const compat_lodax::Lodax* record =
        hash.buildJobRecord(id, item_index, step, interactive, remote, callback, argument);
    if (record != nullptr) {
        built.record = whole_record(*record);
        built.own = own_lines(*record);
    }
    built.base = own_lines(hash.baseRecord());
    built.errors = errors_since(hash, before);
    built.keyword = hash.failedKeyword();
    return built;
}

}  // namespace submit_test

#endif  // TESTS_VARKEL_UTILS_SUBMIT_BUILT_JOB_LINES_H
