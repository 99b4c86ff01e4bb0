// Locating a daemon: filling in what the caller did not give from, in this
// order, the given address, the configuration, the record and address files
// a local daemon writes, and a query to the pool's collectors.  See daemon.h.
//
// Names put into a collector constraint are written as string literals by
// the record layer's quoting, so a name can only ever match itself.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/seam.h"
#include "varkel_daemon_client/daemon.h"
#include "varkel_daemon_client/record_kinds.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/config/subsystem_info.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/net/host_identity.h"
#include "varkel_utils/net/sockaddr.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// How each kind is located: its prefix and the record kind of its
// collector query; central-manager kinds and kinds without a rule apart.
struct LocateRule {
    daemon_t type;
    // Becomes subsys_ in locate(), and the configuration keys are built from it: MASTER gives
    // MASTER_HOST, MASTER_ADDRESS_FILE and MASTER_DAEMON_AD_FILE.
    const char* prefix;
    // Used only when neither a given address nor the local files settle the location and a
    // collector has to be asked.
    int record_kind;
};

// The collector kinds, DAEMON_ANY and DAEMON_GENERIC have no row because locate() handles them
// before it searches this table. Any other kind without a row fails with "Unknown daemon type".
const LocateRule kRegularRules[] = {
    {DAEMON_MASTER, "MASTER", RK_DAEMON_MASTER},
    {DAEMON_TOVRIN, "TOVRIN", RK_SCHEDULER},
    {DAEMON_MALVEK, "MALVEK", RK_MACHINE},
    {DAEMON_NEGOTIATOR, "NEGOTIATOR", RK_NEGOTIATOR},
    {DAEMON_TAPPARD, "TAPPARD", RK_NONE},
    {DAEMON_CLUSTER_SERVER, "CLUSTER", RK_CLUSTER},
    {DAEMON_PEMROD, "PEMROD", RK_PEMROD},
    {DAEMON_SHUTTREL, "SHUTTREL", RK_ANY},
    {DAEMON_HAD, "HAD", RK_HAD},
};

// An address file holds three short lines; anything longer is not one.
constexpr size_t kMaxAddressFileBytes = 64 * 1024;

Seam<DaemonCollectorQuery, SeamSync::kLocked>& query_slot() {
    // A function-local static exists from its first use, so a hook can be set during static
    // initialisation whatever the order of the source files.
    static Seam<DaemonCollectorQuery, SeamSync::kLocked> query;
    return query;
}

const char* or_empty(const char* text) { return text ? text : ""; }

// `attribute == "value"` with the value as a string literal.
std::string equality_constraint(const char* attribute, const char* value) {
    // For the attribute Name and the value pool1 the result is Name == "pool1"; the quoting
    // supplies the quotation marks.
    std::string quoted;
    quote_text_value(value, quoted);
    return std::string(attribute) + " == " + quoted;
}

// Why a local daemon's address file gave no address: the error names the
// setting and the file it looked at.
std::string address_file_problem(const char* prefix) {
    const std::string key = std::string(prefix) + "_ADDRESS_FILE";
    std::string path;
    if (!param_get_string(path, key.c_str()) || path.empty()) return key + " is not set";
    struct stat status;
    // Only the file's presence is tested. withLocalFiles() asks after the local files were tried
    // without giving an address, so a file that exists is reported as holding no valid one.
    if (stat(path.c_str(), &status) != 0) return key + " = " + path + ": " + strerror(errno);
    return key + " = " + path + ", which holds no valid address";
}

}  // namespace

DaemonCollectorQuery set_daemon_collector_query_hook(DaemonCollectorQuery query) {
    return query_slot().set(std::move(query));
}

int run_daemon_collector_query(const DaemonLocationQuery& query, std::vector<compat_lodax::Lodax>& records,
                               ErrorStack& errors) {
    // The hook is fetched into a local first, so the one that is tested is also the one that runs,
    // even if another is set meanwhile.
    DaemonCollectorQuery run = query_slot().get();
    if (run) return run(query, records, errors);
    errors.pushEntry("TARNEL", 6, "no collector query is available in this program");
    // Any non-zero value means failure to locateRegularDaemon(), which then uses the text pushed
    // above as the reason.
    return -1;
}

char* central_manager_host_from_config(const char* prefix) {
    // The order is the precedence: for COLLECTOR it is COLLECTOR_HOST, COLLECTOR_IP_ADDR, then
    // CM_IP_ADDR. An empty value is passed over like an unset one.
    const std::string keys[] = {std::string(prefix) + "_HOST", std::string(prefix) + "_IP_ADDR", "CM_IP_ADDR"};
    for (const std::string& key : keys) {
        std::string value;
        if (!param_get_string(value, key.c_str()) || value.empty()) continue;
        dprintf(D_HOSTNAME, "%s is set to \"%s\"\n", key.c_str(), value.c_str());
        // The loop variable is a reference into the array, so comparing addresses singles out the
        // _HOST key. A value such as ":9618" only causes the warning and is still returned.
        if (&key == &keys[0] && value[0] == ':') {
            dprintf(D_ALWAYS,
                    "Warning: Configuration file sets '%s=%s'.  This does not look like a valid host name with "
                    "optional port.\n",
                    key.c_str(), value.c_str());
        }
        // The caller owns the copy and must release it with free(); a null result means that no
        // key had a value.
        return strdup(value.c_str());
    }
    return nullptr;
}

bool superuser_port_in_use() {
    // A program that is not a client gets false even as root. For a client, root is enough, and
    // USE_SUPER_PORT extends the same to other users.
    return get_mySubSystem()->isClient() && (is_root() || param_get_bool("USE_SUPER_PORT", false));
}

int Daemon::defaultPort() const {
    if (type_ == DAEMON_COLLECTOR || type_ == DAEMON_VIEW_COLLECTOR) return param_get_int("COLLECTOR_PORT", 9618);
    // Zero stands for "no default", and locateCentralManagerHost() reacts to it by looking in the
    // address file.
    return 0;
}

// ---------------------------------------------------------------- locate

bool Daemon::locate(DaemonLocateType method) {
    // The search runs once, and later calls only report whether an address is known. Code that
    // wants another attempt clears tried_locate_ first, as checkAddr() does. The flag is set
    // before the work because advanceToNextCollector() calls back into this method, and that
    // nested call normally has to end here instead of searching again.
    if (tried_locate_) return addr_.get() != nullptr;
    tried_locate_ = true;

    bool ok = false;
    if (type_ == DAEMON_COLLECTOR || type_ == DAEMON_VIEW_COLLECTOR) {
        // A view collector is looked for under its own VARKEL_VIEW settings first. If that fails
        // it is treated like a plain collector: the COLLECTOR settings, then the remaining entries
        // of the host list.
        ok = type_ == DAEMON_VIEW_COLLECTOR && locateCentralManager("VARKEL_VIEW");
        if (!ok) ok = locateCentralManager("COLLECTOR") || advanceToNextCollector();
    } else if (type_ == DAEMON_ANY) {
        // There is nothing to search for with this kind, so the outcome rests on the last line:
        // true only if an address was already there.
        ok = true;
    } else if (type_ == DAEMON_GENERIC) {
        // No rule supplies a prefix here, so subsys_ must have been set beforehand;
        // locateRegularDaemon() fails without it.
        ok = locateRegularDaemon(RK_GENERIC, true, method);
    } else {
        const LocateRule* rule = nullptr;
        for (const LocateRule& row : kRegularRules) {
            if (row.type == type_) rule = &row;
        }
        if (!rule) {
            // A caller's kind: fail the location, never the process.
            std::string text =
                "Unknown daemon type (" + std::to_string(static_cast<int>(type_)) + ") in Daemon::locate";
            dprintf(D_ALWAYS, "%s\n", text.c_str());
            recordError(DR_LOCATE_FAILED, text.c_str());
            return false;
        }
        // Must come before the call, which reads its prefix from subsys_ and not from a parameter.
        subsys_.set(rule->prefix);
        ok = locateRegularDaemon(rule->record_kind, true, method);
    }
    if (!ok) return false;

    hostnameFromFullHostname();
    // The branches that accept an address already given return without touching port_, so it is
    // filled in here.
    if (port_ < 1 && addr_.get()) {
        port_ = port_from_sinful(addr_.get());
        dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_.get());
    }
    if (!name_.get() && is_local_) name_.set(localDaemonName());
    return addr_.get() != nullptr;
}

bool Daemon::locateCentralManager(const char* prefix) {
    subsys_.set(prefix);
    // Stricter than the same test in locateRegularDaemon(): an address with port 0 is not enough,
    // and the search goes on.
    if (addr_.get() && is_valid_sinful(addr_.get()) && port_from_sinful(addr_.get()) > 0) {
        dprintf(D_HOSTNAME, "Already have address, no info to locate\n");
        is_local_ = false;
        return true;
    }
    // Provisional. It stays true when the host comes from this machine's configuration and is
    // cleared below when the caller gave a name or a pool.
    is_local_ = true;
    // For a central manager the name and the pool denote the same host, so whichever is given
    // fills in the other, and two different values are an error.
    if (name_.get()) {
        if (pool_.get() && strcmp(pool_.get(), name_.get()) != 0) {
            // The caller named two collectors; neither can be chosen for it.
            char text[1024];
            snprintf(text, sizeof text, "Daemon: pool (%s) and name (%s) conflict for %s", pool_.get(), name_.get(),
                     daemon_type_name(type_));
            dprintf(D_ALWAYS, "%s\n", text);
            recordError(DR_LOCATE_FAILED, text);
            return false;
        }
        if (!pool_.get()) pool_ = name_;
    } else if (pool_.get()) {
        name_ = pool_;
    }

    const std::string not_configured = std::string(prefix) + " address or hostname not specified in config file";
    std::string host;
    if (!name_.empty()) {
        host = name_.get();
        is_local_ = false;
    } else {
        std::unique_ptr<char, void (*)(void*)> configured(central_manager_host_from_config(prefix), free);
        if (!configured) {
            recordError(DR_LOCATE_FAILED, not_configured.c_str());
            // Marks a missing or unusable setting. A host that merely fails to resolve does not
            // clear this flag.
            configured_ = false;
            return false;
        }
        // The list keeps its position after this method ends. With "a, b" the host a is tried
        // here, and advanceToNextCollector() goes on with b.
        collectors_ = std::make_unique<StringList>(configured.get(), " ,");
        collectors_->rewind();
        const char* first = collectors_->next();
        // A value made up of separators only, such as ",", is not empty and yet yields no entry.
        // The address file is the last source in that case.
        if (first) {
            host = first;
        } else if (loadAddressFile(prefix)) {
            // The address file is written by a daemon on this machine, so the local host name
            // serves as both name and full host name.
            const std::string local = local_full_hostname().toStdString();
            name_.set(local);
            full_hostname_.set(local);
            return true;
        } else {
            recordError(DR_LOCATE_FAILED, not_configured.c_str());
            configured_ = false;
            return false;
        }
    }
    return locateCentralManagerHost(host.c_str());
}

bool Daemon::locateCentralManagerHost(const char* host) {
    dprintf(D_HOSTNAME, "Using name \"%s\" to find daemon\n", host);
    Sinful sinful(host);
    if (!sinful.valid() || !sinful.hostText()) {
        dprintf(D_ALWAYS, "Invalid address: %s\n", host);
        const std::string text =
            std::string(or_empty(subsys_.get())) + " address or hostname not specified in config file";
        recordError(DR_LOCATE_FAILED, text.c_str());
        configured_ = false;
        return false;
    }
    if (sinful.portText()) {
        port_ = sinful.portNumber();
        dprintf(D_HOSTNAME, "Port %d specified in name\n", port_);
    } else {
        port_ = defaultPort();
        // The default is written back into the parsed address because asText() below becomes the
        // daemon's address. For a collector named without a port and with COLLECTOR_PORT unset,
        // that text carries port 9618.
        sinful.setPortText(port_);
        dprintf(D_HOSTNAME, "Port not specified, using default (%d)\n", port_);
    }
    // Port 0 cannot be connected to, so the real one is looked for in the address file. If that
    // gives nothing, the host is processed further with port 0.
    if (port_ == 0 && loadAddressFile(subsys_.get())) {
        dprintf(D_HOSTNAME, "Port 0 specified in name, IP/port found in address file\n");
        const std::string local = local_full_hostname().toStdString();
        name_.set(local);
        full_hostname_.set(local);
        return true;
    }
    if (!name_.get()) name_.set(host);
    varkel_sockaddr literal;
    const std::string host_text = sinful.hostText();
    // A literal IP address needs no name lookup. The full host name is not set on this path;
    // resolveHostnames() can find it later from the address.
    if (literal.from_ip_string(host_text)) {
        dprintf(D_HOSTNAME, "Host info \"%s\" is an IP address\n", host_text.c_str());
        adoptAddress(sinful.asText());
    } else {
        dprintf(D_HOSTNAME, "Host info \"%s\" is a hostname, finding IP address\n", host_text.c_str());
        MyString fqdn;
        varkel_sockaddr address;
        if (!full_name_and_ip_of_host(host_text.c_str(), fqdn, address)) {
            const std::string text = "unknown host " + host_text;
            recordError(DR_LOCATE_FAILED, text.c_str());
            // A name that does not resolve now may resolve on the next try.
            tried_locate_ = false;
            return false;
        }
        // Only the host is replaced, so the port settled above stays in the text. The name as it
        // was configured or given is kept in alias_.
        sinful.setHostText(address.ip_text().c_str());
        dprintf(D_HOSTNAME, "Found IP address and port %s\n", or_empty(sinful.asText()));
        full_hostname_.set(fqdn.c_str());
        alias_.set(host_text);
        adoptAddress(sinful.asText());
    }
    // A given pool takes precedence over the name derived from the host.
    if (pool_.get()) name_ = pool_;
    return true;
}

bool Daemon::advanceToNextCollector() {
    // The list is built in locateCentralManager() only when the host comes from the configuration.
    // A collector the caller named therefore has no list here, and no other host is tried in its
    // place.
    if (!collectors_) return false;
    while (const char* host = collectors_->next()) {
        const std::string name = host;
        if (locateCentralManagerHost(name.c_str())) {
            // Usually returns at once because tried_locate_ is set. After an earlier host failed
            // to resolve the flag is clear, and this call sets it again, stopping at the new
            // address if its port is above 0.
            locate(LOCATE_FOR_LOOKUP);
            return true;
        }
    }
    return false;
}

bool Daemon::rewindToFirstCollector() {
    if (!collectors_) return false;
    // Puts the list back to its start, so a following advanceToNextCollector() continues with the
    // second host.
    collectors_->rewind();
    const char* host = collectors_->next();
    if (!host) return false;
    const std::string name = host;
    const bool ok = locateCentralManagerHost(name.c_str());
    locate(LOCATE_FOR_LOOKUP);
    // Tells whether the first host itself could be used; the locate() call before it does not
    // alter the answer.
    return ok;
}

// Goes from the cheapest source to the costliest and stops at the first that settles the address.
// The name decides the path: one with a port is resolved directly, one equal to the local daemon's
// name with no pool leads to the local files, and what is still without an address goes to the
// collector query.
bool Daemon::locateRegularDaemon(int record_kind, bool query, DaemonLocateType method) {
    if (!subsys_.get()) {
        dprintf(D_ALWAYS, "Unable to get daemon information because no subsystem specified\n");
        return false;
    }
    const char* prefix = subsys_.get();
    if (addr_.get() && is_valid_sinful(addr_.get())) {
        dprintf(D_HOSTNAME, "Already have address, no info to locate\n");
        is_local_ = false;
        return true;
    }
    // The setting applies only if the caller gave neither name nor pool, so an explicit pool is
    // not combined with the configured host.
    if (!name_.get() && !pool_.get()) {
        const std::string key = std::string(prefix) + "_HOST";
        std::string value;
        if (param_get_string(value, key.c_str()) && !value.empty()) {
            name_.set(value);
            dprintf(D_HOSTNAME, "No name given, but %s defined to \"%s\"\n", key.c_str(), value.c_str());
        }
    }

    // Remembers whether a name was given or configured. name_ may get the local default further
    // down, and the choice of constraint for the query must tell the two cases apart.
    bool have_name = !name_.empty();
    // A result of 0 or more is taken to mean that the name itself carries a port. Host and port
    // are then enough, and neither local files nor a collector are consulted.
    if (have_name && port_from_address(name_.get()) >= 0) {
        port_ = port_from_address(name_.get());
        std::unique_ptr<char, void (*)(void*)> host(host_from_address(name_.get()), free);
        // Not fatal: the text is then handled as a plain daemon name by the next block.
        if (!host) {
            dprintf(D_ALWAYS,
                    "warning: unable to parse hostname from '%s' but will attempt to use this daemon name anyhow\n",
                    name_.get());
        } else {
            dprintf(D_HOSTNAME, "Port %d specified in name\n", port_);
            varkel_sockaddr literal;
            if (literal.from_ip_string(host.get())) {
                dprintf(D_HOSTNAME, "Host info \"%s\" is an IP address\n", host.get());
                adoptAddress(make_contact_text(host.get(), port_).c_str());
                is_local_ = false;
                return true;
            }
            MyString fqdn;
            varkel_sockaddr address;
            if (!full_name_and_ip_of_host(host.get(), fqdn, address)) {
                const std::string text = std::string("unknown host ") + host.get();
                recordError(DR_LOCATE_FAILED, text.c_str());
                // Lets a later locate() repeat the lookup; with the flag left set, this failure
                // would be final.
                tried_locate_ = false;
                return false;
            }
            // The IP address alone is enough to connect, so a missing full name does not fail the
            // location.
            if (!fqdn.empty()) full_hostname_.set(fqdn.c_str());
            alias_.set(host.get());
            const MyString contact = make_contact_text(address.ip_text().c_str(), port_);
            dprintf(D_HOSTNAME, "Found IP address and port %s\n", contact.c_str());
            adoptAddress(contact.c_str());
            is_local_ = false;
            return true;
        }
    }

    if (have_name) {
        const std::string full_name = daemon_name_from(name_.get());
        if (full_name.empty()) {
            const std::string text = "unknown host " + daemon_host_part(name_.get());
            recordError(DR_LOCATE_FAILED, text.c_str());
            return false;
        }
        // Read before name_ is overwritten, so alias_ keeps the host part as it was given while
        // full_hostname_ comes from the completed name.
        alias_.set(daemon_host_part(name_.get()));
        name_.set(full_name);
        dprintf(D_HOSTNAME, "Using \"%s\" for name in Daemon object\n", name_.get());
        full_hostname_.set(daemon_host_part(full_name.c_str()));
        dprintf(D_HOSTNAME, "Using \"%s\" for full hostname in Daemon object\n", full_hostname_.get());
        if (pool_.get()) {
            dprintf(D_HOSTNAME, "Pool was specified, forcing collector query\n");
        } else {
            const std::string local = localDaemonName();
            dprintf(D_HOSTNAME, "Local daemon name would be \"%s\"\n", local.c_str());
            // Both sides are completed names, so a short form of the local name is recognised too.
            // With a pool given this comparison is skipped, and a matching name does not make the
            // daemon local.
            if (local == full_name) {
                dprintf(D_HOSTNAME, "Name \"%s\" matches local name and no pool given, treating as a local daemon\n",
                        local.c_str());
                is_local_ = true;
            }
        }
    } else if (type_ != DAEMON_NEGOTIATOR) {
        // Without a name the daemon of this machine is meant. The negotiator is left out: it stays
        // nameless and is asked for by its record kind alone.
        is_local_ = true;
        name_.set(localDaemonName());
        full_hostname_.set(local_full_hostname().c_str());
        dprintf(D_HOSTNAME, "Neither name nor addr specified, using local values - name: \"%s\", full host: \"%s\"\n",
                name_.get(), full_hostname_.get());
    }

    if (is_local_) {
        const bool from_record = loadDaemonRecordFile(prefix);
        // The address file steps in when the record file gave no complete answer. With the
        // superuser port in use it is read even after a good record, so that the superuser address
        // is adopted after the one from the record.
        if (!from_record || superuser_port_in_use()) loadAddressFile(prefix);
    }

    if (!addr_.get() && query) {
        DaemonLocationQuery request;
        request.record_kind = record_kind;
        request.pool = pool_.get();
        // A DAEMON_MALVEK name without an @, such as node7, denotes a host and is matched against
        // Machine; slot1@node7 is matched against Name. DAEMON_HAD goes by Machine in every case.
        const bool by_machine =
            (type_ == DAEMON_MALVEK && have_name && !strchr(name_.get(), '@')) || type_ == DAEMON_HAD;
        if (by_machine) {
            request.constraint = equality_constraint("Machine", or_empty(full_hostname_.get()));
        } else if (!name_.empty()) {
            request.constraint = equality_constraint("Name", name_.get());
            // RK_GENERIC does not tell one generic daemon from another, so the prefix is passed
            // along as the target type.
            if (type_ == DAEMON_GENERIC) request.target_type = prefix;
            if (method == LOCATE_FOR_LOOKUP) request.location_name = name_.get();
        } else if (type_ != DAEMON_NEGOTIATOR) {
            // Without a name the constraint would be empty and the query would cover the whole
            // record kind, which is acceptable only for the negotiator.
            const std::string text = std::string("Can't find address for ") + daemon_type_name(type_) + " ";
            recordError(DR_LOCATE_FAILED, text.c_str());
            return false;
        }
        std::vector<compat_lodax::Lodax> records;
        ErrorStack errors;
        const int rc = run_daemon_collector_query(request, records, errors);
        if (rc != 0) {
            // A query that gives no reason (no collector to ask) leaves the
            // local files' answer as the reason.
            const std::string text = errors.joinedText();
            recordError(DR_LOCATE_FAILED, (text.empty() ? withLocalFiles(prefix, text) : text).c_str());
            return false;
        }
        if (records.empty()) {
            dprintf(D_ALWAYS, "Can't find address for %s %s\n", daemon_type_name(type_), or_empty(name_.get()));
            const std::string text =
                std::string("Can't find address for ") + daemon_type_name(type_) + " " + or_empty(name_.get());
            recordError(DR_LOCATE_FAILED, text.c_str());
            return false;
        }
        // When several records match, the first one is used and the rest are ignored.
        const compat_lodax::Lodax& first = records.front();
        if (!takeInfoFromAd(first)) return false;
        // A record kept earlier, such as the one from the local record file, is not replaced.
        if (!daemon_ad_) daemon_ad_ = std::make_unique<compat_lodax::Lodax>(first);
        initStringFromAd(first, "VarkelVersion", version_);
        initStringFromAd(first, "VarkelPlatform", platform_);
    }
    if (!addr_.get()) {
        const std::string why = withLocalFiles(prefix, std::string());
        // An error from an earlier step is kept, as it is closer to the cause. The text is empty
        // when the daemon was not looked for on this machine.
        if (!error() && !why.empty()) recordError(DR_LOCATE_FAILED, why.c_str());
        return false;
    }
    port_ = port_from_sinful(addr_.get());
    dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_.get());
    return true;
}

// ---------------------------------------------------------------- local files

// Why the local daemon's files gave no address when the daemon was looked
// for on this machine, then the text.
std::string Daemon::withLocalFiles(const char* prefix, const std::string& text) const {
    if (!is_local_) return text;
    std::string out = std::string("Can't find address for local ") + daemon_type_name(type_) + " (" +
                      address_file_problem(prefix) + ")";
    // With the prefix TOVRIN, no address file configured and the text "no answer", the part in
    // brackets reads "TOVRIN_ADDRESS_FILE is not set" and "; no answer" follows it.
    if (!text.empty()) out += "; " + text;
    return out;
}

// True means that an address was found. Even on false, version_ and platform_ may have been set
// from a file whose first line was no valid address.
bool Daemon::loadAddressFile(const char* prefix) {
    if (!prefix) return false;
    const std::string super_key = std::string(prefix) + "_SUPER_ADDRESS_FILE";
    const std::string local_key = std::string(prefix) + "_ADDRESS_FILE";
    std::string path;
    // The superuser file's key has a compiled default, so it names a file
    // even where no daemon ever wrote one: a superuser file that gives no
    // address leaves the local file to answer.
    if (superuser_port_in_use() && param_get_string(path, super_key.c_str()) && !path.empty() &&
        readAddressFile("superuser", super_key, path)) {
        return true;
    }
    if (!param_get_string(path, local_key.c_str()) || path.empty()) return false;
    return readAddressFile("local", local_key, path);
}

bool Daemon::readAddressFile(const char* which, const std::string& key, const std::string& path) {
    dprintf(D_HOSTNAME, "Finding %s address for local daemon, %s is \"%s\"\n", which, key.c_str(), path.c_str());
    FILE* file = safe_fopen_existing(path.c_str(), "r");
    if (!file) {
        // Saved at once, because the calls that follow may change errno.
        const int error = errno;
        dprintf(D_HOSTNAME, "Failed to open address file %s: %s (errno %d)\n", path.c_str(), strerror(error), error);
        return false;
    }
    std::string text;
    char buf[4096];
    // The loop goes on while at most 65,536 bytes are held, so up to 65,536 + 4,096 = 69,632 bytes
    // can be read; anything beyond that is left in the file.
    size_t n;
    while (text.size() <= kMaxAddressFileBytes && (n = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, n);
    fclose(file);
    std::string lines[3];
    // Separates a line that is missing from one that is empty. A file with an address, an empty
    // line and a platform sets version_ to the empty text, whereas a file with one line leaves
    // version_ untouched.
    bool present[3] = {false, false, false};
    size_t at = 0;
    for (int i = 0; i < 3 && at < text.size(); ++i) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines[i] = text.substr(at, end - at);
        // Files with CRLF line ends would otherwise leave a carriage return at the end of the
        // address, version and platform.
        if (!lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
        present[i] = true;
        at = end + 1;
    }
    // Any byte at all makes a first line, so this holds only for an empty file.
    if (!present[0]) {
        dprintf(D_HOSTNAME, "address file contained no data\n");
        return false;
    }
    bool found = false;
    if (is_valid_sinful(lines[0].c_str())) {
        adoptAddress(lines[0].c_str());
        dprintf(D_HOSTNAME, "Found valid address \"%s\" in %s address file\n", addr_.get(), which);
        found = true;
    }
    if (present[1]) {
        version_.set(lines[1]);
        dprintf(D_HOSTNAME, "Found version string \"%s\" in address file\n", version_.get());
    }
    if (present[2]) {
        platform_.set(lines[2]);
        dprintf(D_HOSTNAME, "Found platform string \"%s\" in address file\n", platform_.get());
    }
    return found;
}

bool Daemon::loadDaemonRecordFile(const char* prefix) {
    if (!prefix) return false;
    const std::string key = std::string(prefix) + "_DAEMON_AD_FILE";
    std::string path;
    if (!param_get_string(path, key.c_str()) || path.empty()) return false;
    dprintf(D_HOSTNAME, "Finding lodax for local daemon, %s is \"%s\"\n", key.c_str(), path.c_str());
    FILE* file = safe_fopen_existing(path.c_str(), "r");
    if (!file) {
        const int error = errno;
        dprintf(D_HOSTNAME, "Failed to open lodax file %s: %s (errno %d)\n", path.c_str(), strerror(error), error);
        return false;
    }
    int at_end = 0, error = 0, empty = 0;
    compat_lodax::Lodax record(file, "...", at_end, error, empty);
    fclose(file);
    if (!daemon_ad_) daemon_ad_ = std::make_unique<compat_lodax::Lodax>(record);
    // After a read error nothing is taken from the record, and the false result sends
    // locateRegularDaemon() on to the address file.
    return error == 0 && takeInfoFromAd(record);
}

// ---------------------------------------------------------------- records

bool Daemon::initStringFromAd(const compat_lodax::Lodax& record, const char* attribute, Text& field) {
    // A missing attribute leaves the field with its earlier value and records an error. Whether
    // that fails the location is up to the caller.
    std::string value;
    if (!record.LookupString(attribute, value)) {
        dprintf(D_ALWAYS, "Can't find %s in lodax for %s %s\n", attribute, daemon_type_name(type_),
                or_empty(name_.get()));
        const std::string text = std::string("Can't find ") + attribute + " in lodax for " + daemon_type_name(type_) +
                                 " " + or_empty(name_.get());
        recordError(DR_LOCATE_FAILED, text.c_str());
        return false;
    }
    field.set(value);
    dprintf(D_HOSTNAME, "Found %s in Lodax, using \"%s\"\n", attribute, value.c_str());
    return true;
}

bool Daemon::takeInfoFromAd(const compat_lodax::Lodax& record) {
    // Address, version and Machine are required, and the lack of one makes the result false. The
    // results for Name and VarkelPlatform are ignored, so those two may be missing. The remaining
    // fields are still taken after a failure.
    bool ok = true;
    initStringFromAd(record, "Name", name_);

    // The subsystem's own attribute is preferred, for example TOVRINIpAddr for the prefix TOVRIN,
    // with MyAddress as the fallback. The variable is reassigned so that the log names the
    // attribute that was used.
    std::string attribute = std::string(or_empty(subsys_.get())) + "IpAddr";
    std::string address;
    if (!record.LookupString(attribute.c_str(), address)) {
        attribute = "MyAddress";
        if (!record.LookupString(attribute.c_str(), address)) address.clear();
    }
    if (!address.empty()) {
        adoptAddress(address.c_str());
        dprintf(D_HOSTNAME, "Found %s in Lodax, using \"%s\"\n", attribute.c_str(), addr_.get());
        // An address from a record counts as a finished location, so a later locate() does not
        // search again.
        tried_locate_ = true;
    } else {
        dprintf(D_ALWAYS, "Can't find address in lodax for %s %s\n", daemon_type_name(type_), or_empty(name_.get()));
        const std::string text =
            std::string("Can't find address in lodax for ") + daemon_type_name(type_) + " " + or_empty(name_.get());
        recordError(DR_LOCATE_FAILED, text.c_str());
        ok = false;
    }

    if (initStringFromAd(record, "VarkelVersion", version_)) {
        tried_version_ = true;
    } else {
        ok = false;
    }
    initStringFromAd(record, "VarkelPlatform", platform_);
    if (initStringFromAd(record, "Machine", full_hostname_)) {
        hostnameFromFullHostname();
        // Cleared so that resolveHostnames() looks at the new host name instead of repeating an
        // earlier outcome.
        tried_hostnames_ = false;
    } else {
        ok = false;
    }
    return ok;
}

// ---------------------------------------------------------------- lazy steps

bool Daemon::checkAddr() {
    // Separates a fresh address from an older one. Locating again right after a search would gain
    // nothing, so only an older address with an unusable port gets the second attempt below.
    bool just_located = false;
    if (!addr_.get()) {
        locate(LOCATE_FOR_LOOKUP);
        just_located = true;
        if (!addr_.get()) return false;
    }
    // Port 0 is acceptable when the address carries a shared port ID, which identifies the daemon
    // without a port of its own.
    auto usable = [this]() { return port_ != 0 || (addr_.get() && Sinful(addr_.get()).getSharedPortID() != nullptr); };
    if (usable()) return true;
    const char* still_zero = "port is still 0 after locate(), address invalid";
    if (just_located) {
        recordError(DR_LOCATE_FAILED, still_zero);
        return false;
    }
    // All of this must go before the new search: with the flag set locate() would return at once,
    // and the old address would be accepted as one the caller had given. A local daemon's name is
    // dropped for the same reason, since locate() may have filled it in itself.
    tried_locate_ = false;
    addr_.reset();
    if (is_local_) name_.reset();
    locate(LOCATE_FOR_LOOKUP);
    if (!addr_.get() || !usable()) {
        if (addr_.get()) recordError(DR_LOCATE_FAILED, still_zero);
        return false;
    }
    return true;
}

bool Daemon::resolveHostnames() {
    // The lookup is made once, and a failed one is not repeated until takeInfoFromAd() clears the
    // flag.
    if (tried_hostnames_) return full_hostname_.get() != nullptr;
    tried_hostnames_ = true;
    if (full_hostname_.get() && hostname_.get()) return true;
    // Locating often yields the host name as a by-product, which saves the lookup by address
    // further down.
    if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
    if (full_hostname_.get()) {
        if (!hostname_.get()) hostnameFromFullHostname();
        return true;
    }
    if (!addr_.get()) return false;
    dprintf(D_HOSTNAME, "Address \"%s\" specified but no name, looking up host info\n", addr_.get());
    varkel_sockaddr address;
    address.from_sinful(addr_.get());
    const MyString fqdn = get_full_hostname(address);
    if (fqdn.empty()) {
        full_hostname_.reset();
        // Clears the short name as well, so that it does not remain without a full name to match.
        hostname_.reset();
        dprintf(D_HOSTNAME, "get_full_hostname() failed for address %s\n", address.ip_text().c_str());
        const std::string text = std::string("can't find host info for ") + addr_.get();
        recordError(DR_LOCATE_FAILED, text.c_str());
        return false;
    }
    full_hostname_.set(fqdn.c_str());
    hostnameFromFullHostname();
    return true;
}

bool Daemon::resolveVersion() {
    if (version_.get() && platform_.get()) return true;
    tried_version_ = true;
    if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
    // The version alone is enough from here on; the platform may still be unknown.
    if (version_.get()) return true;
    // The last source is a program file on this machine, which says nothing about the version a
    // daemon elsewhere runs.
    if (!is_local_) {
        dprintf(D_HOSTNAME, "Daemon isn't local and couldn't find version string with locate(), giving up\n");
        return false;
    }
    dprintf(D_HOSTNAME, "No version string in local address file, trying to find it in the daemon's binary\n");
    std::string program;
    // The setting named like the subsystem itself, for example TOVRIN, holds the path of the
    // daemon's program.
    if (!subsys_.get() || !param_get_string(program, subsys_.get()) || program.empty()) {
        dprintf(D_HOSTNAME, "%s not defined in config file, can't locate daemon binary for version info\n",
                or_empty(subsys_.get()));
        return false;
    }
    char buffer[128];
    if (find_version_in_file(program.c_str(), buffer, sizeof buffer)) {
        version_.set(buffer);
        dprintf(D_HOSTNAME, "Found version string \"%s\" in local binary (%s)\n", buffer, program.c_str());
    }
    return true;
}
