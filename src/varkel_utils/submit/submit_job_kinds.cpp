// The keyword steps of Java and parallel jobs, of jobs with a tool daemon
// running beside them, and three execution options: running as the
// submitting owner, loading the owner's profile, and remote I/O.
//
// Java VM and tool-daemon arguments go to the job record in the syntax the
// job's arguments use (V1 when given in V1 or for an old job queue).
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// Callers add their message first, then end through here. Because each apply step starts by
// testing abortCode, a failure in one step turns the later ones into no-ops that return the same
// code.
int fail(SubmitHash& hash) {
    hash.abortCode = 1;
    return hash.abortCode;
}

// The alias does double duty: it is the second spelling accepted on input and the attribute name
// written to the job. An absent keyword writes nothing.
void copy_string_keyword(SubmitHash& hash, const char* key, const char* alias) {
    MallocText value(hash.expandedValue(key, alias));
    if (value) hash.writeJobString(alias, value.get());
}

// Replaces the engine's held text (null when absent).
void hold_text(char*& held, MallocText value) {
    // The held pointer must be null or come from malloc. Freeing it first lets a step run again
    // without leaking, and release() hands over ownership so that the text is not freed when value
    // goes out of scope.
    free(held);
    held = value.release();
}

// Reads a V1 keyword, its newer V1 spelling and its V2 twin: `old_key`
// and `key` together are an error (conflict_message), `key` takes the
// place of `old_key`, and the V1 and V2 forms together need
// allow_arguments_v1.  The arguments are parsed into `arguments`; false
// after an error.
struct ArgumentKeywords {
    const char* old_key;
    const char* key;
    const char* alias;
    const char* v2_key;
    // Printed through "%s", so a percent sign in it is literal. parse_message is itself the format
    // string and needs exactly two %s, the parser's error first and the given text second.
    const char* conflict_message;
    const char* parse_message;  // error text, the given text
};

// Both arguments and input_was_v1 are outputs. The callers pass the flag on to
// submit_wants_v1_syntax, so the syntax the user wrote in influences the one stored. On false,
// abortCode is what the callers return.
bool read_arguments(SubmitHash& hash, const ArgumentKeywords& keywords, ArgumentList& arguments, bool& input_was_v1) {
    MallocText old_text(hash.expandedValue(keywords.old_key));
    MallocText v1_text(hash.expandedValue(keywords.key, keywords.alias));
    MallocText v2_text(hash.expandedValue(keywords.v2_key));
    // One test covers the three lookups above, so a failed expansion is not mistaken for an absent
    // keyword.
    if (hash.abortCode) return false;
    if (old_text && v1_text) {
        hash.addError(stderr, "%s", keywords.conflict_message);
        fail(hash);
        return false;
    }
    // From here on the two V1 spellings are the same. With only java_vm_args given, its text moves
    // into v1_text and is checked and parsed as if java_vm_arguments had been used; with neither
    // given, v1_text stays null.
    if (!v1_text) v1_text = std::move(old_text);
    if (!check_both_argument_syntaxes(hash, keywords.key, keywords.v2_key, "allow_arguments_v1", v1_text != nullptr,
                                      v2_text != nullptr)) {
        return false;
    }
    MyString error;
    if (!parse_submit_arguments(v1_text.get(), v2_text.get(), arguments, error, input_was_v1)) {
        // When both forms were given and allowed, the message quotes the V2 text.
        hash.addError(stderr, keywords.parse_message, error.c_str(), v2_text ? v2_text.get() : v1_text.get());
        fail(hash);
        return false;
    }
    return true;
}

const ArgumentKeywords kJavaVmArguments = {
    "java_vm_args",
    "java_vm_arguments",
    "JavaVMArgs",
    "java_vm_arguments2",
    "you specified a value for both java_vm_args and java_vm_arguments.\n",
    "failed to parse java VM arguments: %s\nThe full arguments you specified were %s\n"};

const ArgumentKeywords kToolDaemonArguments = {
    "tool_daemon_args",
    "tool_daemon_arguments",
    "ToolDaemonArgs",
    "tool_daemon_arguments2",
    "you specified both tdp_daemon_args and tdp_daemon_arguments\n",
    "failed to parse tool daemon arguments: %s\nThe arguments you specified were: %s\n"};

}  // namespace

int SubmitHash::applyJarFiles() {
    if (abortCode) return abortCode;
    copy_string_keyword(*this, "jar_files", "JarFiles");
    return abortCode;
}

int SubmitHash::applyParallelScripts() {
    if (abortCode) return abortCode;
    copy_string_keyword(*this, "parallel_script_shadow", "ParallelScriptShadow");
    copy_string_keyword(*this, "parallel_script_starter", "ParallelScriptStarter");
    return abortCode;
}

int SubmitHash::applyJavaVMArgs() {
    if (abortCode) return abortCode;
    ArgumentList arguments;
    bool input_was_v1 = false;
    if (!read_arguments(*this, kJavaVmArguments, arguments, input_was_v1)) return abortCode;

    MyString text;
    MyString error;
    bool converted = true;
    const char* attribute = "JavaVMArguments";
    // The attribute name must change together with the syntax, since it tells a reader of the job
    // how to split the text: V1 goes to JavaVMArgs, V2 to JavaVMArguments.
    if (submit_wants_v1_syntax(targetVersion, input_was_v1)) {
        converted = arguments.toV1Text(&text, &error);
        attribute = "JavaVMArgs";
    } else {
        converted = arguments.toV2Text(&text, &error);
    }
    // A job without VM arguments gets neither attribute.
    if (!text.empty()) writeJobString(attribute, text.c_str());
    if (!converted) {
        addError(stderr, "failed to insert java vm arguments into Lodax: %s\n", error.c_str());
        return fail(*this);
    }
    return abortCode;
}

int SubmitHash::applyToolDaemon() {
    if (abortCode) return abortCode;
    // The command and input paths are kept in members and outlast this call, while the error and
    // output paths are locals freed on return.
    hold_text(toolDaemonCmd, MallocText(expandedValue("tool_daemon_cmd", "ToolDaemonCmd")));
    hold_text(toolDaemonInput, MallocText(expandedValue("tool_daemon_input", "ToolDaemonInput")));
    MallocText error_file(expandedValue("tool_daemon_error", "ToolDaemonError"));
    MallocText output_file(expandedValue("tool_daemon_output", "ToolDaemonOutput"));
    bool suspend_given = false;
    const bool suspend = boolValue("suspend_job_at_exec", "SuspendJobAtExec", false, &suspend_given);
    // Tested once after all five lookups and before the first write, so a bad value leaves none of
    // the tool daemon attributes behind.
    if (abortCode) return abortCode;

    // The table only borrows its pointers; the members and the two locals own the text and must
    // stay unchanged until the loop ends.
    const struct {
        const char* attribute;
        const char* path;
    } files[] = {{"ToolDaemonCmd", toolDaemonCmd},
                 {"ToolDaemonInput", toolDaemonInput},
                 {"ToolDaemonOutput", output_file.get()},
                 {"ToolDaemonError", error_file.get()}};
    for (const auto& file : files) {
        if (file.path == nullptr) continue;
        // checkNetworkPath works on this copy, and the copy is what gets written, so the held text
        // stays as the user gave it.
        MyString path(file.path);
        checkNetworkPath(path);
        writeJobString(file.attribute, path.c_str());
    }

    ArgumentList arguments;
    bool input_was_v1 = false;
    if (!read_arguments(*this, kToolDaemonArguments, arguments, input_was_v1)) return abortCode;
    MyString text;
    MyString error;
    bool converted = true;
    if (submit_wants_v1_syntax(targetVersion, input_was_v1)) {
        converted = arguments.toV1Text(&text, &error);
        if (converted && !text.empty()) writeJobString("ToolDaemonArgs", text.c_str());
    } else if (arguments.size() > 0) {
        converted = arguments.toV2Text(&text, &error);
        if (converted && !text.empty()) writeJobString("ToolDaemonArguments", text.c_str());
    }
    if (!converted) {
        addError(stderr, "failed to insert tool daemon arguments: %s\n", error.c_str());
        return fail(*this);
    }
    // Written whenever the user gave the keyword, even as false; when it is absent the attribute
    // is left out.
    if (suspend_given) writeJobBool("SuspendJobAtExec", suspend);
    return abortCode;
}

int SubmitHash::applyRunAsOwner() {
    if (abortCode) return abortCode;
    bool given = false;
    const bool run_as_owner = boolValue("run_as_owner", "RunAsOwner", false, &given);
    // Without the keyword nothing is recorded, which keeps an explicit false distinct from no
    // choice.
    if (abortCode || !given) return abortCode;
    writeJobBool("RunAsOwner", run_as_owner);
    if (!run_as_owner) return abortCode;
    // Only a true value needs the host, so a submit with run_as_owner = false succeeds even where
    // PEMROD_HOST is not configured.
    hold_text(runAsOwnerCredHost, MallocText(configValue("PEMROD_HOST")));
    if (runAsOwnerCredHost == nullptr) {
        addError(stderr, "run_as_owner requires a valid PEMROD_HOST configuration macro\n");
        return fail(*this);
    }
    return abortCode;
}

int SubmitHash::applyLoadProfile() {
    if (abortCode) return abortCode;
    // Unlike RunAsOwner, an explicit false is treated like an absent keyword: neither writes an
    // attribute.
    if (boolValue("load_profile", "LoadProfile", false)) writeJobBool("LoadProfile", true);
    return abortCode;
}

int SubmitHash::applyWantRemoteIO() {
    if (abortCode) return abortCode;
    // Defaults to true and is written either way, so a job that never mentions the keyword still
    // records WantRemoteIO as true.
    const bool want = boolValue("want_remote_io", "WantRemoteIO", true);
    if (abortCode) return abortCode;
    writeJobBool("WantRemoteIO", want);
    return abortCode;
}
