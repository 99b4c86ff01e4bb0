// Configuration sources and error reports; see config_source.h.
#include "varkel_utils/config/config_source.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "varkel_utils/config/config_services.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/safe_open.h"

// Opens a configuration source as a file or as a command's output, closes it the matching way, and
// reports errors to a stack or a stream. Opening registers the source before trying it and records
// the kind in is_command, so the same MacroSource must accompany the stream to
// close_config_source. A failed open answers null with errmsg set.
FILE* open_config_source(MacroSource& out, const char* name, bool is_command, MacroSet& set, std::string& errmsg) {
    std::string registered(name ? name : "");
    bool command = is_command || registered.find('|') != std::string::npos;
    // With is_command set, "date" is registered as "date |", the form the check below expects.
    if (command && registered.find('|') == std::string::npos) registered += " |";
    macro_add_source(registered.c_str(), set, out);
    out.is_command = command ? 1 : 0;

    if (!command) {
        FILE* fp = safe_fopen_existing(registered.c_str(), "r");
        if (fp == nullptr) errmsg = "can't open file";
        return fp;
    }
    std::string text = registered;
    // A bar elsewhere, as in "a | b", also selects a command but is rejected here.
    if (text.empty() || text.back() != '|') {
        errmsg = "not a valid command, | must be at the end\n";
        return nullptr;
    }
    while (!text.empty() && (text.back() == '|' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::string error;
    bool split_failed = false;
    FILE* fp = config_services().start_command(text.c_str(), error, split_failed);
    if (fp == nullptr) {
        if (split_failed) {
            errmsg = "Can't append args, " + error;
        } else {
            // Saved first, because building the message could change errno.
            int e = errno;
            errmsg = "not a valid command, errno=" + std::to_string(e) + " : " + strerror(e);
        }
    }
    return fp;
}

int close_config_source(FILE* fp, const MacroSource& source, MacroSet& set, int status) {
    if (fp == nullptr) return status;
    if (!source.is_command) {
        fclose(fp);
        return status;
    }
    int code = config_services().finish_command(fp);
    // An earlier nonzero status is kept, so a command's exit code never replaces it.
    if (code != 0 && status == 0) {
        const char* name =
            (source.id >= 0 && static_cast<size_t>(source.id) < set.sources.size()) ? set.sources[source.id] : "";
        config_report_error(set, stderr, -1, nullptr, "Error \"%s\": command terminated with exit code %d\n", name,
                            code);
        return -1;
    }
    return status;
}

void config_report_error(MacroSet& set, FILE* stream, int code, const char* prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* message = nullptr;
    int n = vasprintf(&message, format, args);
    va_end(args);
    // After a failure vasprintf leaves the pointer undefined; null keeps the tests and free below
    // valid.
    if (n < 0) message = nullptr;
    // An error stack takes precedence: stream and prefix are then ignored.
    if (set.errors != nullptr) {
        set.errors->pushEntry(macro_set_error_subsys(set), code, message ? message : "null");
    } else if (stream != nullptr) {
        if (message == nullptr) {
            fprintf(stream, "ERROR %d", code);
        } else if (prefix != nullptr && *prefix) {
            size_t len = strlen(prefix);
            // A prefix ending in a newline gets no space after it.
            fprintf(stream, "%s%s%s", prefix, prefix[len - 1] == '\n' ? "" : " ", message);
        } else {
            fputs(message, stream);
        }
        fflush(stream);
    }
    free(message);
}
