// The daemon handle itself: construction and copying, the lazy accessors,
// address normalisation, the description and the dumps.  See daemon.h.
#include "varkel_daemon_client/daemon.h"

#include <cstring>

#include "varkel_daemon_client/internal/null_text.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// Keeps the state behind a daemon handle and fills its gaps on demand. Both main constructors
// clear the fields first, then take either a name or contact string, or a daemon record. The
// accessors return a stored field when it is there; otherwise they start a location, a host name
// lookup or a version lookup and read the field again, so null means nothing was found. The texts
// they return point into the handle's own fields and go stale when a field is set again. Addresses
// are fitted to this host's network before they are kept.
const char* or_paren_null(const char* text) { return text ? text : "(null)"; }

// The configuration prefix a record-built handle locates under.
const char* record_prefix(daemon_t type) {
    // Null for a kind outside the table makes the record constructor refuse it, so a new kind
    // needs a row here before it can be built from a record.
    switch (type) {
        case DAEMON_MASTER: return "MASTER";
        case DAEMON_TOVRIN: return "TOVRIN";
        case DAEMON_MALVEK: return "MALVEK";
        case DAEMON_COLLECTOR: return "COLLECTOR";
        case DAEMON_NEGOTIATOR: return "NEGOTIATOR";
        case DAEMON_CLUSTER_SERVER: return "CLUSTERD";
        case DAEMON_PEMROD: return "PEMROD";
        case DAEMON_HAD: return "HAD";
        case DAEMON_GENERIC: return "GENERIC";
        default: return nullptr;
    }
}

}  // namespace

const char* VarkelVersion() { return kVarkelVersionMarker; }
const char* VarkelPlatform() { return kVarkelPlatformMarker; }

// ---------------------------------------------------------------- construction

Daemon::Daemon(daemon_t type, const char* name, const char* pool) {
    // The reset comes first because it puts the kind back to DAEMON_NONE and clears the pool;
    // anything stored before it would be lost.
    resetFields();
    type_ = type;
    if (pool) pool_.set(pool);
    // A null or empty name leaves name and address both missing, so the first accessor that needs
    // one of them starts a location.
    if (name && *name) {
        if (is_valid_sinful(name)) {
            adoptAddress(name);
        } else {
            name_.set(name);
        }
    }
    dprintf(D_HOSTNAME, "New Daemon obj (%s) name: \"%s\", pool: \"%s\", addr: \"%s\"\n", daemon_type_name(type_),
            or_null(name_.get()), or_null(pool_.get()), or_null(addr_.get()));
}

Daemon::Daemon(const compat_lodax::Lodax* record, daemon_t type, const char* pool) {
    resetFields();
    type_ = type;
    if (pool) pool_.set(pool);
    // A caller's record and kind: a wrong one fails location rather than
    // the process.
    const char* prefix = record_prefix(type);
    if (!record) {
        // With the location marked as tried, acceptsUdpCommands() does not start one for a handle
        // that has nothing to go by.
        tried_locate_ = true;
        recordError(DR_LOCATE_FAILED, "Daemon constructor called with NULL Lodax!");
        dprintf(D_ALWAYS, "%s\n", error_.get());
        return;
    }
    if (!prefix) {
        tried_locate_ = true;
        std::string text = "Invalid daemon_type " + std::to_string(static_cast<int>(type)) + " (" +
                           daemon_type_name(type) + ") in Lodax version of Daemon object";
        recordError(DR_LOCATE_FAILED, text.c_str());
        dprintf(D_ALWAYS, "%s\n", text.c_str());
        return;
    }
    subsys_.set(prefix);
    takeInfoFromAd(*record);
    dprintf(D_HOSTNAME, "New Daemon obj (%s) name: \"%s\", pool: \"%s\", addr: \"%s\"\n", daemon_type_name(type_),
            or_null(name_.get()), or_null(pool_.get()), or_null(addr_.get()));
    // The handle owns this copy, so the caller may free or change its record once the constructor
    // returns.
    daemon_ad_ = std::make_unique<compat_lodax::Lodax>(*record);
}

Daemon::Daemon(const Daemon& other) : ClassyCountedPtr() {
    // The reset creates the security manager and collector list, which copyFrom() leaves alone,
    // and gives the UDP flag its starting value before adoptAddress() works it out.
    resetFields();
    copyFrom(other);
}

Daemon& Daemon::operator=(const Daemon& other) {
    if (this != &other) copyFrom(other);
    return *this;
}

Daemon::~Daemon() {
    // The level is tested first to spare building the dump text. The dump reads the fields
    // directly, not through the accessors, so destroying a handle does not start a location.
    if (is_debug_level_wanted(D_HOSTNAME)) {
        dprintf(D_HOSTNAME, "Destroying Daemon object:\n");
        dumpToLog(D_HOSTNAME);
        dprintf(D_HOSTNAME, " --- End of Daemon object info ---\n");
    }
}

void Daemon::resetFields() {
    for (Text* text : {&name_, &hostname_, &full_hostname_, &addr_, &alias_, &version_, &platform_, &pool_, &error_,
                       &description_, &subsys_, &cmd_label_}) {
        text->reset();
    }
    port_ = -1;
    type_ = DAEMON_NONE;
    is_local_ = tried_locate_ = tried_hostnames_ = tried_version_ = false;
    configured_ = accepts_udp_ = true;
    error_code_ = DR_SUCCESS;
    daemon_ad_.reset();
    // An existing security manager and collector list survive a reset; a handle gets new ones just
    // when it has none yet.
    if (!sec_man_) sec_man_ = std::make_unique<SecMan>();
    if (!collectors_) collectors_ = std::make_unique<StringList>(nullptr, " ,");

    const std::string key = std::string(get_mySubSystem()->getConfigName()) + "_TIMEOUT_MULTIPLIER";
    // The subsystem's own setting wins over the general one, and 0 applies when neither is set.
    // For a config name TOOL, TOOL_TIMEOUT_MULTIPLIER = 3 beats TIMEOUT_MULTIPLIER = 2 and the
    // scale becomes 3.
    const int multiplier = param_get_int(key.c_str(), param_get_int("TIMEOUT_MULTIPLIER", 0));
    Stream::set_timeout_scale(multiplier);
    dprintf(D_DAEMONCORE, "*** TIMEOUT_MULTIPLIER :: %d\n", multiplier);
}

void Daemon::resetTimeoutMultiplier() { Stream::set_timeout_scale(0); }

void Daemon::copyFrom(const Daemon& other) {
    name_ = other.name_;
    alias_ = other.alias_;
    hostname_ = other.hostname_;
    full_hostname_ = other.full_hostname_;
    // The alias and full host name must be copied before this call, because adoptAddress()
    // compares them to decide whether the address needs an alias parameter.
    adoptAddress(other.addr_.get());
    version_ = other.version_;
    platform_ = other.platform_;
    pool_ = other.pool_;
    error_ = other.error_;
    error_code_ = other.error_code_;
    description_ = other.description_;
    subsys_ = other.subsys_;
    port_ = other.port_;
    type_ = other.type_;
    is_local_ = other.is_local_;
    tried_locate_ = other.tried_locate_;
    tried_hostnames_ = other.tried_hostnames_;
    tried_version_ = other.tried_version_;
    configured_ = other.configured_;
    // Each handle owns its record, so the copy gets a record of its own rather than a shared
    // pointer.
    daemon_ad_ = other.daemon_ad_ ? std::make_unique<compat_lodax::Lodax>(*other.daemon_ad_) : nullptr;
    cmd_label_ = other.cmd_label_;
}

// ---------------------------------------------------------------- accessors

const char* Daemon::addr() {
    // The location's result is not passed on here: after a failure the caller gets null and finds
    // the reason in errorCode() and error().
    if (!addr_.get()) locate(LOCATE_FOR_LOOKUP);
    return addr_.get();
}

const char* Daemon::name() {
    if (!name_.get()) locate(LOCATE_FOR_LOOKUP);
    return name_.get();
}

const char* Daemon::pool() {
    if (!pool_.get()) locate(LOCATE_FOR_LOOKUP);
    return pool_.get();
}

int Daemon::port() {
    // -1 marks a port that is not known, and is also the answer when the location did not set one.
    if (port_ < 0) locate(LOCATE_FOR_LOOKUP);
    return port_;
}

const char* Daemon::hostFullName() {
    // The tried mark keeps a failed lookup from being repeated on later calls; hostName() tests
    // the same mark.
    if (!full_hostname_.get() && !tried_hostnames_) resolveHostnames();
    return full_hostname_.get();
}

const char* Daemon::hostName() {
    if (!hostname_.get() && !tried_hostnames_) resolveHostnames();
    return hostname_.get();
}

const char* Daemon::version() {
    if (!version_.get() && !tried_version_) resolveVersion();
    return version_.get();
}

const char* Daemon::platform() {
    if (!platform_.get() && !tried_version_) resolveVersion();
    return platform_.get();
}

bool Daemon::acceptsUdpCommands() {
    // The flag starts out true and an address can turn it off, so it says little before a location
    // was tried. The test is on the mark, not on the address.
    if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
    return accepts_udp_;
}

void Daemon::recordError(int32_t code, const char* text) {
    error_code_ = code;
    error_.set(text);
}

void Daemon::setSubsystemName(const char* subsys) { subsys_.set(subsys); }
void Daemon::setCommandLabel(const char* label) { cmd_label_.set(label); }

void Daemon::hostnameFromFullHostname() {
    if (!full_hostname_.get()) return;
    std::string full = full_hostname_.get();
    // Without a dot, find() gives npos and the whole name is kept: "node7.example.org" becomes
    // "node7", and "node7" stays as it is.
    hostname_.set(full.substr(0, full.find('.')));
}

std::string Daemon::localDaemonName() const {
    const std::string key = std::string(daemon_type_name(type_)) + "_NAME";
    std::string configured;
    // An empty setting counts as unset and falls through to the host name.
    if (param_get_string(configured, key.c_str()) && !configured.empty()) return valid_daemon_name(configured.c_str());
    return local_full_hostname().toStdString();
}

// ---------------------------------------------------------------- addresses

void Daemon::adoptAddress(const char* address) {
    // Storing the raw text first means that a null address clears the field, and that an address
    // needing no change keeps its exact spelling.
    addr_.set(address);
    if (!address) return;
    Sinful sinful(address);
    bool changed = false;
    if (const char* network = sinful.privateNetwork()) {
        std::string ours;
        if (param_get_string(ours, "PRIVATE_NETWORK_NAME") && ours == network) {
            dprintf(D_HOSTNAME, "Private network name matched.\n");
            if (const char* priv = sinful.privateAddress()) {
                std::string text = priv[0] == '<' ? priv : "<" + std::string(priv) + ">";
                sinful = Sinful(text.c_str());
                addr_.set(text);
            } else {
                sinful.setBrokerContact(nullptr);
                changed = true;
            }
        } else {
            // An unset PRIVATE_NETWORK_NAME also ends here. The private parts are dropped because
            // this host is not known to be on that network.
            sinful.setPrivateAddress(nullptr);
            sinful.setPrivateNetwork(nullptr);
            changed = true;
            dprintf(D_HOSTNAME, "Private network name not matched.\n");
        }
    }
    if (sinful.getBRXContact() || sinful.getSharedPortID() || sinful.udpDisabled()) accepts_udp_ = false;
    if (!sinful.aliasText() && alias_.get()) {
        const std::string alias = alias_.get();
        const std::string full = full_hostname_.get() ? full_hostname_.get() : "";
        // The alias is left out when it only repeats the host name. With full name
        // "node7.example.org", alias "node7" matches because the first 6 characters are "node7.";
        // alias "node" does not match, since "node7" differs from "node.", and is added. A missing
        // full name counts as empty, so a non-empty alias is added.
        const bool same = full == alias || full.compare(0, alias.size() + 1, alias + ".") == 0;
        if (!same) {
            sinful.setAliasText(alias.c_str());
            changed = true;
        }
    }
    if (changed && sinful.asText()) addr_.set(sinful.asText());
    dprintf(D_HOSTNAME,
            "Daemon client (%s) address determined: name: \"%s\", pool: \"%s\", alias: \"%s\", addr: \"%s\"\n",
            daemon_type_name(type_), or_null(name_.get()), or_null(pool_.get()), or_null(alias_.get()),
            or_null(addr_.get()));
}

// ---------------------------------------------------------------- description

const char* Daemon::describe() {
    // The first description built is kept, so later changes to the name or address do not show in
    // it.
    if (description_.get()) return description_.get();
    locate(LOCATE_FOR_LOOKUP);
    std::string kind;
    if (type_ == DAEMON_ANY) {
        kind = "daemon";
    } else if (type_ == DAEMON_GENERIC) {
        kind = subsys_.get() ? subsys_.get() : "daemon";
    } else {
        kind = daemon_type_name(type_);
    }
    std::string text;
    if (is_local_) {
        text = "local " + kind;
    } else if (name_.get() && *name_.get()) {
        text = kind + " " + name_.get();
    } else if (addr_.get()) {
        Sinful sinful(addr_.get());
        // The parameters are stripped to keep the description short; addr_ itself is not touched.
        sinful.clearParameters();
        text = kind + " at " + (sinful.asText() ? sinful.asText() : addr_.get());
        if (full_hostname_.get()) text += std::string(" (") + full_hostname_.get() + ")";
    } else {
        // This answer is not stored, so a later call tries again and can give a real description
        // once the handle has a name or address.
        return "unknown daemon";
    }
    description_.set(text);
    return description_.get();
}

// The three lines of the dumps.
std::string Daemon::dumpText() const {
    char lines[3][1024];
    snprintf(lines[0], sizeof lines[0], "Type: %d (%s), Name: %s, Addr: %s\n", static_cast<int>(type_),
             daemon_type_name(type_), or_paren_null(name_.get()), or_paren_null(addr_.get()));
    snprintf(lines[1], sizeof lines[1], "FullHost: %s, Host: %s, Pool: %s, Port: %d\n",
             or_paren_null(full_hostname_.get()), or_paren_null(hostname_.get()), or_paren_null(pool_.get()), port_);
    snprintf(lines[2], sizeof lines[2], "IsLocal: %s, IdStr: %s, Error: %s\n", is_local_ ? "Y" : "N",
             or_paren_null(description_.get()), or_paren_null(error_.get()));
    return std::string(lines[0]) + lines[1] + lines[2];
}

void Daemon::dumpToLog(int category) {
    const std::string text = dumpText();
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at) + 1;
        dprintf(category, "%s", text.substr(at, end - at).c_str());
        at = end;
    }
}

void Daemon::dumpToFile(FILE* file) {
    if (file) fputs(dumpText().c_str(), file);
}
