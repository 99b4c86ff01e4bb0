// The late-materialization digest: the description's own entries as
// "name=value" lines, everything that is the same for every job expanded,
// the per-job variables left as references for whoever makes the jobs.
//
// Invariants: the engine's default macros never become lines (their
// references are expanded); path values are made absolute here because
// the jobs are made elsewhere, later, from another directory; a value
// that cannot be expanded fails the digest with an error on the engine
// and abortCode set, never the process.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// Names that stay references: they change from job to job.
const char* const kPerJobNames[] = {"Process", "ProcId", "Step", "Row", "Node", "Item"};
const char* const kClusterNames[] = {"Cluster", "ClusterId"};
// Left out unless the caller keeps them: what they do depends on the
// submitting side's own environment and settings.
const char* const kEnvironmentNames[] = {"getenv", "get_env", "allow_startup_script", "AllowStartupScript"};
// Keys whose values are files or directories.
const char* const kPathKeys[] = {"Cmd", "executable", "initial_dir", "initialdir", "Iwd", "job_iwd"};

bool is_path_key(const char* key) {
    for (const char* name : kPathKeys) {
        if (ascii_stricmp(key, name) == 0) return true;
    }
    return false;
}

}  // namespace

const char* SubmitHash::buildFactoryDigest(std::string& out, int32_t cluster_id, StringList& loop_variables,
                                           int keep_environment) {
    out.reserve(out.size() + 80u * static_cast<size_t>(macros_.size));

    AttrNameSet unexpanded(std::begin(kPerJobNames), std::end(kPerJobNames));
    loop_variables.rewind();
    while (const char* name = loop_variables.next()) unexpanded.insert(name);
    if (cluster_id > 0) {
        std::snprintf(liveCluster_, SUBMIT_LIVE_BUFFER_SIZE, "%d", static_cast<int>(cluster_id));
    } else {
        unexpanded.insert(std::begin(kClusterNames), std::end(kClusterNames));
    }
    AttrNameSet omitted;
    if (keep_environment == 0) omitted.insert(std::begin(kEnvironmentNames), std::end(kEnvironmentNames));

    macro_set_sort(macros_);
    MacroSetIterator it(macros_, MACRO_ITER_NO_DEFAULTS);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        if (key == nullptr || key[0] == '$' || omitted.count(key) != 0) continue;
        out += key;
        out += '=';
        const char* raw = macro_iter_value(it);
        if (raw != nullptr) {
            std::string value = raw;
            if (selective_expand_macro(value, unexpanded, macros_, context_) < 0) {
                addError(stderr, "cannot expand %s for the submit digest\n", key);
                abortCode = 1;
                return nullptr;
            }
            if (is_path_key(key) && !value.empty() && value.find("$$(") == std::string::npos &&
                url_scheme_end(value.c_str()) == nullptr) {
                value = fullPath(value.c_str(), false);
            }
            out += value;
        }
        out += '\n';
    }
    return out.c_str();
}
