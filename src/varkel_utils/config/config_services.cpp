// The table of services the configuration calls upward through; see
// config_services.h.  The stand-ins answer as a build without the service;
// metaknobs live in this layer, so their entries are the real ones.
#include "varkel_utils/config/config_services.h"

#include <cerrno>

#include "varkel_utils/config/metaknobs.h"

namespace {

FILE* no_command(const char*, std::string& error, bool& split_failed) {
    split_failed = false;
    errno = ENOSYS;
    error = "no program runner is installed";
    return nullptr;
}
int no_finish(FILE* stream) {
    if (stream != nullptr) fclose(stream);
    return -1;
}
bool no_version(int&, int&, int&) { return false; }
bool no_version_text(const char*, int&) { return false; }
const char* empty_text() { return ""; }
void no_note(const char*) {}
void nothing_above() {}

ConfigServices& table() {
    static ConfigServices services = {no_command,   no_finish,   no_version,  no_version_text,
                                      empty_text,   empty_text,  metaknob_exists, apply_use_for_parser,
                                      no_note,      nothing_above,  nullptr};
    return services;
}

template <typename F>
void keep_or_take(F& slot, F given) {
    if (given != nullptr) slot = given;
}

}  // namespace

const ConfigServices& config_services() { return table(); }

void set_config_services(const ConfigServices& s) {
    ConfigServices& t = table();
    keep_or_take(t.start_command, s.start_command);
    keep_or_take(t.finish_command, s.finish_command);
    keep_or_take(t.build_version, s.build_version);
    keep_or_take(t.compare_version_text, s.compare_version_text);
    keep_or_take(t.version_text, s.version_text);
    keep_or_take(t.platform_text, s.platform_text);
    keep_or_take(t.metaknob_exists, s.metaknob_exists);
    keep_or_take(t.apply_use, s.apply_use);
    keep_or_take(t.note_config_file, s.note_config_file);
    keep_or_take(t.config_loaded, s.config_loaded);
    keep_or_take(t.public_sinful, s.public_sinful);
}

const char* daemon_core_public_sinful() { return table().public_sinful ? table().public_sinful() : nullptr; }
