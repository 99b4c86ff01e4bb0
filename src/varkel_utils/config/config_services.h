// What the configuration language and the typed lookups need from layers
// above the configuration: starting a command whose output is a source,
// this build's version and platform, passing a finished reading on, and a
// daemon's contact string.  The layers that own those services fill this
// table in (install_config_command_runner in varkel_utils/jobs,
// install_config_version_services in varkel_utils/tables,
// install_lodax_reconfig in varkel_utils/lodax_ext, a daemon's main); the
// configuration only calls through it.  Metaknobs and the list of files
// read live in this layer and are called directly.
//
// Invariants: every entry of the table is non-null but public_sinful.
// Until a layer installs its part, the entry answers as a build without
// that service would: a command cannot be started, the version is unknown,
// a finished reading is not passed on.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_SERVICES_H
#define VARKEL_UTILS_CONFIG_CONFIG_SERVICES_H

#include <cstdio>
#include <string>

struct MacroSet;
struct MacroSource;

struct ConfigServices {
    // Splits a command line into an argument vector and starts it with its
    // standard output readable through the stream; null with error set (the
    // text after "not a valid command, " or "Can't append args, ").
    FILE* (*start_command)(const char* command_line, std::string& error, bool& split_failed);
    // Closes such a stream and waits for the program without limit: its
    // exit code, or -1 when the stream was not one of ours.
    int (*finish_command)(FILE* stream);

    // This build's version numbers; false when unknown.
    bool (*build_version)(int& major, int& minor, int& subminor);
    // When text is a full version marker text, sets cmp (-1 when this build
    // is newer, 0 equal, 1 older) and answers true.
    bool (*compare_version_text)(const char* text, int& cmp);
    // This build's version and platform marker texts (never null).
    const char* (*version_text)();
    const char* (*platform_text)();

    // Hands a fresh reading of the whole configuration to the layers above
    // that keep settings of their own (the expression library's switches).
    void (*config_loaded)();
    // The daemon framework's public contact string (null without one); the
    // daemon main fills it in.
    const char* (*public_sinful)();
};

const ConfigServices& config_services();
// Installs the whole table, null entries included, and answers the table it
// replaces, which a test sets back; the reset puts back the stand-ins.
ConfigServices set_config_services(const ConfigServices& services);
// Fills in the entries a layer owns: a null entry keeps the one in force.
// Answers the whole table it replaces.
ConfigServices merge_config_services(const ConfigServices& services);
void reset_config_services();

// The daemon framework's own public contact string, through the table's
// slot; null where no framework runs (this library's hosts).
const char* daemon_core_public_sinful();

// The callback that submit processing hands parse_config_source: it gets
// the one-word lines, statements with further words, queue statements and
// the ':' statements other than include, use, error and warning.  0 means
// handled, -1 a rejected queue statement, anything else ends the parse.
typedef int (*SubmitLineHandler)(void* user, MacroSource& source, MacroSet& set, char* line, std::string& errmsg);

#endif
