// The file-backed account store.  Layout under the store directory:
//   users/<lower-case name>   one record of "key=value" lines per account
//   groups/<lower-case name>  one member SID per line
//   next_rid                  the relative id the next account takes
// Every operation holds a process mutex and an flock on <dir>/.lock, so two
// processes sharing a store never interleave a read-modify-write.
#include "platform/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>

#include "platform/ascii_text.h"
#include "platform/host_name.h"
#include "platform/ntlm_auth.h"
#include "platform/secure_random.h"
#include "platform/internal/store_files.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Stores accounts and group memberships as small text files and checks logons against them.
// Operations on stored data pass a body to with_store, which finds the directory, takes the lock
// and runs the body; the body then loads a record or group, changes it in memory and writes it
// back whole. Groups refer to accounts by SID, so the group calls search the account records for
// it. Logons copy the record out under the lock and check password, flags and denied logon types
// afterwards. Results are error numbers, or a failure value with set_last_error.
constexpr std::size_t kMaxNameLen = 100;
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// The count is not stored in the records, so changing it makes existing digests stop matching
// their passwords.
constexpr int kDigestIterations = 10000;
constexpr const char* kSidPrefix = "S-1-5-21-1-1-1-";

// Holds both the configured directory and the process mutex that with_store locks.
StoreDirectory g_store("accounts");

using Record = std::map<std::string, std::string>;

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(ascii_tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

bool equal_nocase(const std::string& a, const std::string& b) { return ascii_stricmp(a.c_str(), b.c_str()) == 0; }

// Account and group names become file names, so anything that could change
// the path (separators, dots in front, control characters) is refused.
bool valid_name(const std::string& name) {
    // The length check comes first, so name[0] is only read from a non-empty name. The leading dot
    // rules out "." and "..", which the directory scans rely on as well.
    if (name.empty() || name.size() > kMaxNameLen || name[0] == '.') return false;
    for (unsigned char c : name) {
        // Refuses spaces and non-ASCII bytes too. A zero byte also stops here, before strchr,
        // which would match it against the end of its list.
        if (c <= ' ' || c >= 0x7f) return false;
        if (std::strchr("\"/\\[]:;|=,+*?<>@", c)) return false;
    }
    return true;
}

bool read_file(const std::string& path, std::string* out) {
    return read_store_file(path, kMaxRecordBytes, out) == StoreRead::kRead;
}

// Lower-casing makes names case-insensitive: "Bob" and "bob" share one file, while the record's
// name field keeps the spelling given at creation. The name must have passed valid_name first.
std::string user_path(const std::string& dir, const std::string& name) { return dir + "/users/" + lower_ascii(name); }

std::string group_path(const std::string& dir, const std::string& name) { return dir + "/groups/" + lower_ascii(name); }

bool parse_record(const std::string& text, Record* rec) {
    rec->clear();
    for (const std::string& line : store_lines(text)) {
        // Only the first = splits the line, so "comment=a=b" gives the value "a=b". One line
        // without = rejects the whole record; a repeated key keeps its last value.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        (*rec)[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Only these two fields are required. Other code reads the rest with rec["..."], which yields
    // an empty string when the field is absent.
    return rec->count("name") && rec->count("sid");
}

// Values must not contain a line feed, or they would read back as extra lines; account_add
// therefore refuses one in a name or comment.
std::string format_record(const Record& rec) {
    std::string out;
    for (const auto& kv : rec) out += kv.first + "=" + kv.second + "\n";
    return out;
}

// Loads an account record; the error number for a missing or damaged one.
std::int32_t load_user(const std::string& dir, const std::string& name, Record* rec) {
    if (!valid_name(name)) return kNerrUserNotFound;
    std::string text;
    if (!read_file(user_path(dir, name), &text)) return kNerrUserNotFound;
    // A damaged record gets its own error number, so account_add sees the name as taken and does
    // not write over the file.
    if (!parse_record(text, rec)) return kErrorInvalidData;
    return 0;
}

std::int32_t save_user(const std::string& dir, const Record& rec) {
    if (!make_store_dirs(dir, {"users", "groups"})) return kErrorAccessDenied;
    // The path comes from the record's own name field. at() would throw without it, but
    // parse_record insists on the field and account_add sets it.
    return write_store_file(user_path(dir, rec.at("name")), format_record(rec)) ? 0 : kErrorAccessDenied;
}

// Text without leading digits gives 0, so an absent flags or denied_logons field means that no
// bits are set.
std::uint32_t to_u32(const std::string& s) { return static_cast<std::uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

std::string to_hex(const unsigned char* p, std::size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 0xf];
    }
    return out;
}

// The salt goes in as its hex text, not as decoded bytes, so the same string must be used for
// storing and for checking. The 32-byte digest becomes 64 hex digits.
bool digest_password(const std::string& password, const std::string& salt_hex, std::string* out) {
    unsigned char digest[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_hex.data()), static_cast<int>(salt_hex.size()),
                          kDigestIterations, EVP_sha256(), sizeof digest, digest) != 1) {
        return false;
    }
    *out = to_hex(digest, sizeof digest);
    return true;
}

// Takes a fresh 16-byte salt each time, so setting the same password again gives a different
// digest. The record is changed only after both steps succeed.
std::int32_t set_password_fields(const std::string& password, Record* rec) {
    unsigned char salt[16];
    if (!secure_random_bytes(salt, sizeof salt)) return kErrorNotEnoughMemory;
    std::string salt_hex = to_hex(salt, sizeof salt);
    std::string digest;
    if (!digest_password(password, salt_hex, &digest)) return kErrorNotEnoughMemory;
    (*rec)["salt"] = salt_hex;
    (*rec)["digest"] = digest;
    return 0;
}

bool password_matches(const Record& rec, const std::string& password) {
    auto salt = rec.find("salt");
    auto stored = rec.find("digest");
    if (salt == rec.end() || stored == rec.end()) return false;
    std::string digest;
    if (!digest_password(password, salt->second, &digest)) return false;
    // The sizes are compared first because CRYPTO_memcmp reads digest.size() bytes from both
    // sides; it takes the same time wherever the bytes differ.
    return digest.size() == stored->second.size() &&
           CRYPTO_memcmp(digest.data(), stored->second.data(), digest.size()) == 0;
}

bool builtin_group(const std::string& group) {
    return equal_nocase(group, "Users") || equal_nocase(group, "Administrators");
}

std::int32_t load_group(const std::string& dir, const std::string& group, std::vector<std::string>* sids) {
    sids->clear();
    if (!valid_name(group)) return kNerrGroupNotFound;
    std::string text;
    // A built-in group without a file counts as existing and empty; its file appears with the
    // first save.
    if (!read_file(group_path(dir, group), &text)) return builtin_group(group) ? 0 : kNerrGroupNotFound;
    // Empty lines are skipped and the last line needs no line feed: "A\n\nB" gives A and B, after
    // which pos is one past the size and ends the loop.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) sids->push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return 0;
}

std::int32_t save_group(const std::string& dir, const std::string& group, const std::vector<std::string>& sids) {
    if (!make_store_dirs(dir, {"users", "groups"})) return kErrorAccessDenied;
    std::string text;
    for (const auto& s : sids) text += s + "\n";
    return write_store_file(group_path(dir, group), text) ? 0 : kErrorAccessDenied;
}

// Finds the account holding a SID by scanning the records (stores are small).
std::int32_t find_by_sid(const std::string& dir, const std::string& sid, Record* rec) {
    DIR* d = opendir((dir + "/users").c_str());
    if (!d) return kErrorFileNotFound;
    std::int32_t result = kErrorFileNotFound;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Also skips "." and "..", since valid_name refuses a leading dot.
        if (!valid_name(name)) continue;
        Record r;
        // Damaged records are passed over, and *rec is written only on a match.
        if (load_user(dir, name, &r) == 0 && r["sid"] == sid) {
            *rec = r;
            result = 0;
            break;
        }
    }
    closedir(d);
    return result;
}

// Runs `body` with the store directory under the store lock; an unconfigured
// or unusable store answers kErrorNotSupported / kErrorAccessDenied.
template <typename Body>
std::int32_t with_store(Body body) {
    std::string dir = g_store.get();
    if (dir.empty()) return kErrorNotSupported;
    // The directories must exist before the lock is taken, because the lock file lives inside the
    // store.
    if (!make_store_dirs(dir, {"users", "groups"})) return kErrorAccessDenied;
    StoreLock lock(g_store.mutex(), dir);
    if (!lock.ok()) return kErrorAccessDenied;
    // The lock is held until the body has returned. The load, save and find helpers take no lock
    // themselves, so they belong inside such a body.
    return body(dir);
}

}  // namespace

void set_account_store_dir(const std::string& dir) { g_store.set(dir); }

std::string account_store_dir() { return g_store.get(); }

std::int32_t account_add(const std::string& name, const std::string& password, const std::string& comment,
                         std::uint32_t flags) {
    if (!valid_name(name) || comment.find('\n') != std::string::npos) return kErrorInvalidParameter;
    return with_store([&](const std::string& dir) -> std::int32_t {
        Record existing;
        if (load_user(dir, name, &existing) != kNerrUserNotFound) return kNerrUserExists;
        std::string rid_text;
        std::uint32_t rid = 1000;
        if (read_file(dir + "/next_rid", &rid_text)) rid = to_u32(rid_text);
        // The first account gets 1000 and leaves 1001 in next_rid. Unreadable text in the file
        // parses as 0 and is raised to 1000 here.
        if (rid < 1000) rid = 1000;
        // The counter moves on before the account is written, so a failure further down wastes a
        // number instead of handing the same SID to two accounts.
        if (!write_store_file(dir + "/next_rid", std::to_string(rid + 1))) return kErrorAccessDenied;
        Record rec;
        rec["name"] = name;
        rec["sid"] = kSidPrefix + std::to_string(rid);
        rec["comment"] = comment;
        rec["flags"] = std::to_string(flags);
        rec["hidden"] = "0";
        rec["rights_locked"] = "0";
        rec["denied_logons"] = "0";
        if (std::int32_t err = set_password_fields(password, &rec)) return err;
        return save_user(dir, rec);
    });
}

std::int32_t account_delete(const std::string& name) {
    return with_store([&](const std::string& dir) -> std::int32_t {
        Record rec;
        if (std::int32_t err = load_user(dir, name, &rec)) return err;
        // Memberships go while the record is still there to supply the SID; the account file
        // itself is removed last.
        for (const char* group : {"Users", "Administrators"}) {
            std::vector<std::string> sids;
            if (load_group(dir, group, &sids) == 0) {
                std::vector<std::string> kept;
                for (auto& s : sids) {
                    if (s != rec["sid"]) kept.push_back(s);
                }
                // Saves only when something was removed, so a group without this member is not
                // rewritten.
                if (kept.size() != sids.size()) save_group(dir, group, kept);
            }
        }
        return ::unlink(user_path(dir, name).c_str()) == 0 ? 0 : kErrorAccessDenied;
    });
}

namespace {

// Loads, changes and saves one account under a single lock. An error from change leaves the file
// untouched, and fields it does not set are written back as they were.
template <typename Change>
std::int32_t change_user(const std::string& name, Change change) {
    return with_store([&](const std::string& dir) -> std::int32_t {
        Record rec;
        if (std::int32_t err = load_user(dir, name, &rec)) return err;
        if (std::int32_t err = change(rec)) return err;
        return save_user(dir, rec);
    });
}

}  // namespace

std::int32_t account_set_password(const std::string& name, const std::string& password) {
    return change_user(name, [&](Record& rec) { return set_password_fields(password, &rec); });
}

std::int32_t account_set_flags(const std::string& name, std::uint32_t flags) {
    return change_user(name, [&](Record& rec) {
        // Replaces the whole set of flags; a caller who wants to add one must pass the old ones
        // too.
        rec["flags"] = std::to_string(flags);
        return 0;
    });
}

std::int32_t account_set_hidden(const std::string& name, bool hidden) {
    return change_user(name, [&](Record& rec) {
        rec["hidden"] = hidden ? "1" : "0";
        return 0;
    });
}

std::int32_t account_deny_logon_type(const std::string& name, int logon_type) {
    if (logon_type < 0 || logon_type > 31) return kErrorInvalidParameter;
    return change_user(name, [&](Record& rec) {
        // Adds one bit to those already stored: with "4" on file, logon type 3 gives 4 | 8 and
        // stores "12". The range check above keeps the shift within 32 bits.
        rec["denied_logons"] = std::to_string(to_u32(rec["denied_logons"]) | (1u << logon_type));
        return 0;
    });
}

std::int32_t account_lock_rights(const std::string& name, bool locked) {
    return change_user(name, [&](Record& rec) {
        rec["rights_locked"] = locked ? "1" : "0";
        return 0;
    });
}

std::int32_t account_enum(std::vector<std::string>* names) {
    // Cleared before the store is opened, so a failure leaves an empty list and not old names.
    names->clear();
    return with_store([&](const std::string& dir) -> std::int32_t {
        DIR* d = opendir((dir + "/users").c_str());
        if (!d) return 0;
        while (struct dirent* e = readdir(d)) {
            Record rec;
            // Reports the name field, since the file name is lower-case. The order is that of the
            // directory, not sorted.
            if (valid_name(e->d_name) && load_user(dir, e->d_name, &rec) == 0) names->push_back(rec["name"]);
        }
        closedir(d);
        return 0;
    });
}

bool account_lookup(const std::string& name, AccountInfo* out) {
    Record rec;
    std::int32_t err = with_store([&](const std::string& dir) { return load_user(dir, name, &rec); });
    if (err != 0) {
        // An unknown name is reported as kErrorNoneMapped; other errors, such as a damaged record
        // or an unconfigured store, pass through. out may be null when only existence matters.
        set_last_error(err == kNerrUserNotFound ? kErrorNoneMapped : err);
        return false;
    }
    if (out) {
        out->name = rec["name"];
        out->sid = rec["sid"];
        out->comment = rec["comment"];
        out->flags = to_u32(rec["flags"]);
        out->hidden = rec["hidden"] == "1";
    }
    return true;
}

bool lookup_account_sid(const std::string& sid, std::string* name, std::string* domain) {
    struct WellKnown {
        const char* sid;
        const char* name;
        const char* domain;
    };
    static const WellKnown kWellKnown[] = {
        {kLocalSystemSid, "SYSTEM", "NT AUTHORITY"},
        {kAnonymousSid, "ANONYMOUS LOGON", "NT AUTHORITY"},
        {kUsersGroupSid, "Users", "BUILTIN"},
        {"S-1-5-32-544", "Administrators", "BUILTIN"},
    };
    // Checked before the store, so these SIDs resolve even when no store is configured.
    for (const auto& w : kWellKnown) {
        if (sid == w.sid) {
            if (name) *name = w.name;
            if (domain) *domain = w.domain;
            return true;
        }
    }
    Record rec;
    std::int32_t err = with_store([&](const std::string& dir) { return find_by_sid(dir, sid, &rec); });
    if (err != 0) {
        // Unlike account_lookup, every failure becomes kErrorNoneMapped here, including an
        // unusable store.
        set_last_error(kErrorNoneMapped);
        return false;
    }
    if (name) *name = rec["name"];
    if (domain) *domain = computer_name();
    return true;
}

std::int32_t group_add_member(const std::string& group, const std::string& sid) {
    return with_store([&](const std::string& dir) -> std::int32_t {
        std::vector<std::string> sids;
        if (std::int32_t err = load_group(dir, group, &sids)) return err;
        Record rec;
        // Only SIDs of stored accounts can join, so a group's SID or a well-known one is refused
        // unless a record holds it.
        if (find_by_sid(dir, sid, &rec) != 0) return kErrorNoSuchUser;
        for (const auto& s : sids) {
            if (s == sid) return kErrorMemberInAlias;
        }
        sids.push_back(sid);
        return save_group(dir, group, sids);
    });
}

std::int32_t group_del_member(const std::string& group, const std::string& sid) {
    return with_store([&](const std::string& dir) -> std::int32_t {
        std::vector<std::string> sids;
        if (std::int32_t err = load_group(dir, group, &sids)) return err;
        std::vector<std::string> kept;
        for (const auto& s : sids) {
            if (s != sid) kept.push_back(s);
        }
        // Equal sizes mean the SID was not in the list, and nothing is written. If it was listed
        // more than once, every copy goes.
        if (kept.size() == sids.size()) return kErrorNoSuchUser;
        return save_group(dir, group, kept);
    });
}

std::int32_t group_members(const std::string& group, std::vector<std::string>* sids) {
    return with_store([&](const std::string& dir) { return load_group(dir, group, sids); });
}

std::int32_t account_remove_rights(const std::string& sid) {
    return with_store([&](const std::string& dir) -> std::int32_t {
        Record rec;
        if (std::int32_t err = find_by_sid(dir, sid, &rec)) return err;
        return rec["rights_locked"] == "1" ? kErrorAccessDenied : 0;
    });
}

TokenHandle logon_user(const std::string& user, const std::string& domain, const std::string& password,
                       int logon_type) {
    // The range must hold before logon_type is used as a shift count below.
    if (logon_type < kLogonInteractive || logon_type > kLogonService) {
        set_last_error(kErrorInvalidParameter);
        return kNoToken;
    }
    // An empty domain, "." and this computer's name in either case all mean the local store; any
    // other domain is refused.
    if (!domain.empty() && domain != "." && !equal_nocase(domain, computer_name())) {
        set_last_error(kErrorNoLogonServers);
        return kNoToken;
    }
    Record rec;
    std::int32_t err = with_store([&](const std::string& dir) { return load_user(dir, user, &rec); });
    if (err == kErrorNotSupported || err == kErrorAccessDenied) {
        set_last_error(err);
        return kNoToken;
    }
    // An unknown name, a damaged record and a wrong password share one error, so the answer does
    // not tell whether the account exists. Only store failures are reported separately above.
    if (err != 0 || !password_matches(rec, password)) {
        set_last_error(kErrorLogonFailure);
        return kNoToken;
    }
    // Tested after the password, so only a caller who knows it learns that the account is disabled
    // or the logon type denied.
    if (to_u32(rec["flags"]) & kUfAccountDisable) {
        set_last_error(kErrorAccountDisabled);
        return kNoToken;
    }
    if (to_u32(rec["denied_logons"]) & (1u << logon_type)) {
        set_last_error(kErrorLogonTypeNotGranted);
        return kNoToken;
    }
    // The identity carries the name as spelled in the record, not as typed by the caller.
    return open_token(Identity{rec["name"], computer_name(), rec["sid"]});
}

std::int32_t account_write_ntlm_credentials(const std::string& path, const std::string& name,
                                            const std::string& password) {
    Record rec;
    std::int32_t err = with_store([&](const std::string& dir) { return load_user(dir, name, &rec); });
    if (err != 0) return err;
    // The store holds only a digest, so the password has to come from the caller; this check keeps
    // a wrong one out of the NTLM file.
    if (!password_matches(rec, password)) return kErrorLogonFailure;
    if (to_u32(rec["flags"]) & kUfAccountDisable) return kErrorAccountDisabled;
    return ntlm_user_file_put(path, computer_name(), rec["name"], password);
}

}  // namespace platform
