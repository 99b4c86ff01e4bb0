// Reading the whole configuration of a program: the global source that the
// environment or the registry stand-in names (else the system-wide file
// /etc/varkel/varkel_config), the local directories and files it
// names in turn, the per-user file, the environment overrides, the runtime
// and persistent settings (runtime_config.h) and the values the program
// detects about itself and its host.  A later reading empties the global
// set and reads everything again.
//
// Invariants:
// - The process locale is never touched: every parser here is
//   locale-independent, and a library host's locale stays the host's.
// - With CONFIG_NO_EXIT a failed reading answers false instead of ending the
//   process; without it, every stop goes through report_config_fatal_error,
//   whose hook a library host may replace.
// - Host facts (names, addresses, processor counts, the user) come through
//   ConfigHostFacts, so tests and the networking layer can supply them.
#ifndef VARKEL_UTILS_CONFIG_CONFIG_READER_H
#define VARKEL_UTILS_CONFIG_CONFIG_READER_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

class StringList;

// load_config_ex options.
const int CONFIG_KEEP_META = 0x1;            // keep origin and use counts per entry
const int CONFIG_NO_EXIT = 0x100;            // a failed reading answers false
const int CONFIG_SHORT_MISSING = 0x200;      // one-line message for a missing global source
const int CONFIG_WARN_SUBSYS_LOCAL = 0x400;  // warn about SUBSYS.LOCALNAME.NAME keys

bool load_config_ex(int options);

// The install prefix a host found itself under (the varkel module below
// its prefix's site directory), which each later reading takes as
// RELEASE_DIR before any configuration file may set its own, so the
// defaults below it (the plugins, the function library) name that
// install's files; empty keeps the compiled default.
void set_detected_release_dir(const std::string& prefix);

// Records a configuration file an include statement read, for the check of
// unreadable files; from the first load_config_ex on.
void note_config_file_read(const char* name);
bool load_config();  // load_config_ex(CONFIG_KEEP_META)
// Why the last reading stopped: its message (empty when it read to the
// end), and whether it stopped because no global source exists (none is
// named, or VARKEL_CONFIG names a missing file or a directory), the one
// stop that a host reading with CONFIG_NO_EXIT may choose to go on after.
const std::string& config_reading_stop_message();
bool config_reading_missed_global_source();
// The reading with an explicit host name: HOSTNAME takes it, and an
// unreadable required source is skipped instead of fatal.
bool load_config_for_host(const char* host_name, int options, const char* path);

// The TILDE value read afresh from the registry, malloc'd; null when absent.
char* config_tilde();

// True when every configuration file read is readable by the user;
// otherwise the unreadable ones are appended to out.
bool check_config_file_access(const char* user, StringList& out);

void print_config_sources(FILE* fp, const char* separator);
void print_config_strings(FILE* fp, const char* separator);

// What the last reading read.
const std::string& global_config_source();
const std::vector<std::string>& local_config_files();
const std::string& user_config_file();

// Facts about the host and the process that the reading inserts.  Every
// entry is non-null; the defaults come from the platform layer.
struct ConfigHostFacts {
    // (Re)identifies the host with the configuration read so far.
    void (*identify_host)();
    std::string (*short_name)();
    std::string (*full_name)();
    // Numeric texts; empty when the host has no such address.
    std::string (*ipv4_address)();
    std::string (*ipv6_address)();
    // Chooses the network interfaces; false with error set on failure.
    bool (*init_network_interfaces)(std::string& error);
    // The attributes of the platform and machine, in insertion order.
    void (*detected_attributes)(std::vector<std::pair<std::string, std::string>>& out);
    int (*logical_cpus)();
    int (*physical_cpus)();
    // The login name of the current user; empty when unknown.
    std::string (*user_name)();
    // Whether the process may switch identities (runs privileged).
    bool (*can_switch_ids)();
    // The system-wide configuration file, read when neither VARKEL_CONFIG
    // nor the registry stand-in names a global source.
    std::string (*system_config_file)();
};
const ConfigHostFacts& config_host_facts();
// Installs the whole table and answers the one it replaces; every entry
// must be non-null.
ConfigHostFacts set_config_host_facts(const ConfigHostFacts& facts);
// Fills in the entries given (a null entry keeps the one in force);
// answers the whole table it replaces.
ConfigHostFacts merge_config_host_facts(const ConfigHostFacts& facts);
// Back to the platform defaults, for tests.
void reset_config_host_facts();

// Forgets the process-wide state of the reading (sources wanted, first
// reading done), for tests.
void reset_config_reader();

#endif
