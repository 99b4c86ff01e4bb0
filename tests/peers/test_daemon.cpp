// The test daemon's commands, profiles and address file (see the header).
#include "peers/test_daemon.h"
#include "peers/test_daemon_brx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/identity.h"
#include "varkel_daemon_core.v6/daemon_command.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/dc_main.h"
#include "varkel_daemon_core.v6/daemon_keep_alive.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/sock.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Security profiles: what each sets before the NAME=VALUE pairs.
struct Profile {
    // Compared as a whole and with case against the value of TEST_DAEMON_PROFILE, so "Open" does
    // not find "open".
    const char* name;
    // Kept as an ordered list: test_daemon_settings copies the pairs out in the order written
    // here.
    std::vector<std::pair<const char*, const char*>> settings;
};

// "open" leaves authentication, encryption and integrity all optional. "claimtobe", "password" and
// "ntsspi" require authentication and differ only in its method; "encrypted" is "claimtobe" with
// encryption and integrity required too.
const Profile kProfiles[] = {
    {"open",
     {{"SEC_DEFAULT_AUTHENTICATION", "OPTIONAL"},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE"},
      {"SEC_DEFAULT_ENCRYPTION", "OPTIONAL"},
      {"SEC_DEFAULT_INTEGRITY", "OPTIONAL"}}},
    {"claimtobe",
     {{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE"},
      {"SEC_DEFAULT_ENCRYPTION", "OPTIONAL"},
      {"SEC_DEFAULT_INTEGRITY", "OPTIONAL"}}},
    {"encrypted",
     {{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE"},
      {"SEC_DEFAULT_ENCRYPTION", "REQUIRED"},
      {"SEC_DEFAULT_INTEGRITY", "REQUIRED"}}},
    {"password",
     {{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD"},
      {"SEC_DEFAULT_ENCRYPTION", "OPTIONAL"},
      {"SEC_DEFAULT_INTEGRITY", "OPTIONAL"}}},
    {"ntsspi",
     {{"SEC_DEFAULT_AUTHENTICATION", "REQUIRED"},
      {"SEC_DEFAULT_AUTHENTICATION_METHODS", "NTSSPI"},
      {"SEC_DEFAULT_ENCRYPTION", "OPTIONAL"},
      {"SEC_DEFAULT_INTEGRITY", "OPTIONAL"}}},
};

// Sends the record back as it was read. A record that does not arrive whole, up to its end of
// message, gets no reply and the handler returns 0.
int echo_record(Service*, int, Stream* stream) {
    compat_lodax::Lodax record;
    stream->decode();
    if (!getLodax(stream, record) || !stream->end_of_message()) return 0;
    stream->encode();
    return putLodax(stream, record) && stream->end_of_message() ? 1 : 0;
}

// Reads one int and answers it plus one (41 gives 42), so a client can tell a computed answer from
// its own bytes coming back.
int payload_plus_one(Service*, int, Stream* stream) {
    int value = 0;
    stream->decode();
    if (!stream->code(value) || !stream->end_of_message()) return 0;
    ++value;
    stream->encode();
    return stream->code(value) && stream->end_of_message() ? 1 : 0;
}

// Reads texts, one per message, until an empty one, then answers how many came before it. "a",
// "b", "" logs two lines and answers 2; an empty text sent first answers 0.
int store_values(Service*, int, Stream* stream) {
    int stored = 0;
    stream->decode();
    // The count goes up only after a text has been logged, so the closing empty text is not
    // counted.
    for (std::string text; stream->code(text) && stream->end_of_message(); ++stored) {
        if (text.empty()) {
            stream->encode();
            return stream->code(stored) && stream->end_of_message() ? 1 : 0;
        }
        dprintf(D_ALWAYS, "test daemon: stored %s\n", text.c_str());
    }
    // The stream failed before the empty text came: no count is sent, though the texts read so far
    // are already in the log.
    return 0;
}

// Answers the user name the socket carries for this peer. The request has no payload, so only its
// end of message is read before the stream is turned round to reply.
int answer_user(Service*, int, Stream* stream) {
    const char* user = static_cast<Sock*>(stream)->qualifiedUser();
    // A peer without a user is answered with an empty text, since a std::string must not be built
    // from a null pointer.
    std::string text = user ? user : "";
    stream->decode();
    stream->end_of_message();
    stream->encode();
    return stream->code(text) && stream->end_of_message() ? 1 : 0;
}

// Answers 1 and checks nothing about the caller itself. It serves two commands registered at
// different permission levels, so what separates them is the level given at registration.
int answer_one(Service*, int, Stream* stream) {
    int one = 1;
    stream->decode();
    stream->end_of_message();
    stream->encode();
    return stream->code(one) && stream->end_of_message() ? 1 : 0;
}

// Reads the end of the request and sends no reply; it reports success even when that read fails.
int nothing(Service*, int, Stream* stream) {
    stream->decode();
    stream->end_of_message();
    return 1;
}

// Answers the number of a command the table does not know.
class UnregisteredAnswer : public Service {
public:
    int answer(int command, Stream* stream) {
        stream->encode();
        return stream->code(command) && stream->end_of_message() ? 1 : 0;
    }
};

// Appends "signal N" to the file TEST_DAEMON_SIGNAL_FILE names, so a test
// sees which signals reached the daemon's handler.
int note_signal(Service*, int sig) {
    // The name is looked up at each signal and the file opened and closed again, so a line is
    // written out before the handler returns.
    std::string path;
    if (!param_get_string(path, "TEST_DAEMON_SIGNAL_FILE")) return 0;
    FILE* file = fopen(path.c_str(), "a");
    if (!file) return 0;
    const bool written = fprintf(file, "signal %d\n", sig) > 0;
    // The file is closed whether or not the line was written. The output is buffered, so a write
    // error may show only in the result of fclose.
    return fclose(file) == 0 && written ? 1 : 0;
}

}  // namespace

// Turns NAME=VALUE texts into pairs in two passes: the first checks every text and expands the
// profiles, the second appends the texts themselves. Profile settings therefore come before all
// explicit ones, wherever TEST_DAEMON_PROFILE stands in the list. On false, error is set and out
// may hold a partial list.
bool test_daemon_settings(const std::vector<std::string>& settings,
                          std::vector<std::pair<std::string, std::string>>& out, std::string& error) {
    out.clear();
    // Its own command sockets unless a test asks for the shared port.
    out.emplace_back("USE_SHARED_PORT", "false");
    for (const std::string& setting : settings) {
        // The first '=' splits, so "A=b=c" is the name A with the value "b=c". An empty value is
        // accepted, an empty name is not.
        const size_t eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "not NAME=VALUE: " + setting;
            return false;
        }
        if (setting.compare(0, eq, "TEST_DAEMON_PROFILE") != 0) continue;
        const std::string wanted = setting.substr(eq + 1);
        const Profile* found = nullptr;
        for (const Profile& profile : kProfiles) {
            // The loop variable is a reference, so the pointer is into the static table and stays
            // good after the loop.
            if (wanted == profile.name) found = &profile;
        }
        if (!found) {
            error = "unknown profile " + wanted;
            return false;
        }
        for (const auto& pair : found->settings) out.emplace_back(pair.first, pair.second);
    }
    bool own_debug = false;
    for (const std::string& setting : settings) {
        const size_t eq = setting.find('=');
        // No check is needed here, as the first pass has refused any text without '='.
        // TEST_DAEMON_PROFILE itself is passed on as well.
        out.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
        own_debug = own_debug || out.back().first == "TEST_DAEMON_DEBUG";
    }
    if (!own_debug) {
        // Without a debug setting of its own, the daemon takes over the value of TOOL_DEBUG. The
        // size is fixed before the loop and entries are reached by index because the body appends
        // to the same vector, which may move its elements.
        for (size_t i = 0, n = out.size(); i < n; ++i) {
            if (out[i].first == "TOOL_DEBUG") out.emplace_back("TEST_DAEMON_DEBUG", out[i].second);
        }
    }
    return true;
}

// Builds a new record, owned by the caller, from the attributes the projection names, split at the
// given separators. An empty projection means no restriction and copies the whole record.
std::unique_ptr<compat_lodax::Lodax> test_daemon_projected(compat_lodax::Lodax& record, const std::string& projection,
                                                           const char* separators) {
    if (projection.empty()) return std::make_unique<compat_lodax::Lodax>(record);
    auto out = std::make_unique<compat_lodax::Lodax>();
    StringList names(projection.c_str(), separators);
    names.rewind();
    while (const char* name = names.next()) out->CopyAttributeFrom(name, &record);
    return out;
}

namespace {

// TEST_DAEMON_POOL_PASSWORD: the pool password stored, before any command
// is served, in the protected store of VARKEL_PLATFORM_DIR, which a client
// of the same store then reads too.  Storing it takes the local system
// account.
void store_pool_password() {
    std::string password;
    if (!param_get_string(password, "TEST_DAEMON_POOL_PASSWORD")) return;
    std::string domain;
    param_get_string(domain, "UID_DOMAIN");
    const std::string user = "varkel_pool@" + domain;
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    uids_reset_for_testing();
    // The result is held rather than acted on at once, so that the identity is put back on failure
    // too. The store is not tried when switching ids is not allowed.
    const bool stored =
        allow_id_switching() && serviceCredentialStore(user.c_str(), password.c_str(), STORE_MODE_ADD) == CRED_SUCCESS;
    uids_reset_for_testing();
    platform::reset_process_identity();
    if (!stored) {
        dprintf(D_ALWAYS, "test daemon: cannot store the pool password\n");
        daemon_exit(2);
    }
}

// TEST_DAEMON_VERSION: "M.m.s", announced to peers in place of this
// build's version.  A text that is no such version stops the daemon.
void announce_version() {
    std::string text;
    if (!param_get_string(text, "TEST_DAEMON_VERSION") || text.empty()) return;
    int major = 0;
    int minor = 0;
    int subminor = 0;
    char rest = 0;
    VersionStamp stamp;
    std::unique_ptr<char, decltype(&free)> version(nullptr, &free);
    // The trailing %c catches leftover text: "7.8.9" converts exactly 3 items, "7.8.9x" converts 4
    // and "7.8" only 2, so both of the latter leave version null and are refused below.
    if (sscanf(text.c_str(), "%d.%d.%d%c", &major, &minor, &subminor, &rest) == 3 &&
        stamp.setFromNumbers(major, minor, subminor, "BuildID: test")) {
        version.reset(stamp.versionText());
    }
    if (!version) {
        dprintf(D_ALWAYS, "test daemon: TEST_DAEMON_VERSION \"%s\" is no version\n", text.c_str());
        daemon_exit(2);
    }
    set_announced_version(version.get());
    dprintf(D_ALWAYS, "test daemon: announcing %s\n", version.get());
}

}  // namespace

// Puts a printed record on a single line by turning each newline into a semicolon: the lines "A =
// 1" and "B = 2" become "A = 1;B = 2".
std::string test_daemon_record_line(const compat_lodax::Lodax& record) {
    std::string text;
    formatAdWithPrivate(text, record);
    for (char& c : text) {
        if (c == '\n') c = ';';
    }
    return text;
}

void test_daemon_init() {
    DaemonCore* dc = daemon_core_instance;
    // This and announce_version come before any registration below, as either may end the daemon
    // with exit code 2 on a bad setting.
    store_pool_password();
    announce_version();
    // Static because its address is handed to the daemon core below and is used after this
    // function has returned.
    static UnregisteredAnswer unregistered;
    if (!param_get_bool("TEST_DAEMON_KEEP_ALIVE", true)) dc->keepAlive().setSendingEnabled(false);
    dc->Register_CommandHandler(TEST_ECHO_RECORD, "TEST_ECHO_RECORD", echo_record, "echo_record", nullptr, READ, 0,
                                false, kEchoPayloadWait);
    dc->Register_CommandHandler(TEST_PAYLOAD_WAIT, "TEST_PAYLOAD_WAIT", payload_plus_one, "payload_plus_one", nullptr,
                                READ, 0, false, 5);
    dc->Register_CommandHandler(TEST_STORE_VALUES, "TEST_STORE_VALUES", store_values, "store_values", nullptr, READ, 0,
                                false, kEchoPayloadWait);
    dc->Register_CommandHandler(TEST_MAPPED_USER, "TEST_MAPPED_USER", answer_user, "answer_user", nullptr, WRITE, 0,
                                true);
    dc->Register_CommandHandler(TEST_CONFIG_ONLY, "TEST_CONFIG_ONLY", answer_one, "answer_one", nullptr, CONFIG_PERM);
    dc->Register_CommandHandler(TEST_DAEMON_ONLY, "TEST_DAEMON_ONLY", answer_one, "answer_one", nullptr, DAEMON);
    // Registered only if the core has no DC_NOP handler yet, so an existing one is kept.
    if (!dc->lookupCommand(DC_NOP, nullptr)) {
        dc->Register_CommandHandler(DC_NOP, "DC_NOP", nothing, "nothing", nullptr, ALLOW);
    }
    std::string signal_file;
    if (param_get_string(signal_file, "TEST_DAEMON_SIGNAL_FILE")) {
        // The handler is installed only when a file is named, since note_signal has nowhere to
        // write without one.
        dc->Register_Signal(TEST_SIGNAL, "TEST_SIGNAL", note_signal, "note_signal");
    }
    test_daemon_replies_init(*dc);
    test_daemon_collector_init(*dc);
    test_daemon_qmgmt_init(*dc);
    test_daemon_jobquery_init(*dc);
    test_daemon_malvek_init(*dc);
    test_daemon_tovrin_init(*dc);
    test_daemon_transfer_queue_init(*dc);
    test_daemon_master_init(*dc);
    test_daemon_config_script_init(*dc);
    test_daemon_negotiator_init(*dc);
    test_daemon_negotiate_init(*dc);
    test_daemon_file_transfer_init(*dc);
    // The cast turns a method of UnregisteredAnswer into one of its base Service, so the object
    // passed with it must really be an UnregisteredAnswer.
    dc->Register_UnregisteredCommandHandler(static_cast<CommandHandlerMethod>(&UnregisteredAnswer::answer),
                                            "UnregisteredAnswer::answer", &unregistered, false);
    test_daemon_brx_init();
}
