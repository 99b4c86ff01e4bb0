// See lsa_mgr.h.
#include "varkel_io/security/internal/lsa_mgr.h"

#include <cstdio>

#include "platform/protected_store.h"
#include "platform/utf16_text.h"
#include "platform/win_error.h"
#include "varkel_utils/log/dprintf.h"

// Keeps users and passwords as one text of records, "\nuser|password\n", in which neighbours share
// the newline between them, sealed as a single value in the protected store. Storing, querying and
// removing each take the store lock, load and unseal the whole text into data_, and find the user
// by the record's leading newline; a change rewrites the whole text. data_ holds clear passwords
// only while an operation runs and is wiped before it returns.
const char16_t lsa_mgr::kStoreKey[] = u"Q$Guxebv_ep713780";
const char lsa_mgr::kDescription[] = "Varkel";

namespace {

// Folds ASCII letters only, so names that differ in the case of other letters count as different
// users.
char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool equal_nocase_at(const std::u16string& text, std::size_t at, const std::u16string& what) {
    if (at + what.size() > text.size()) return false;
    for (std::size_t i = 0; i < what.size(); ++i) {
        if (fold(text[at + i]) != fold(what[i])) return false;
    }
    return true;
}

// The text as the Windows build keeps it: UTF-16 little-endian bytes.
std::string to_bytes(const std::u16string& text) {
    // The low byte comes first: u'A', 0x0041, becomes 41 00. extractDataString reads the bytes
    // back in the same order.
    std::string bytes(text.size() * 2, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return bytes;
}

}  // namespace

lsa_mgr::~lsa_mgr() { freeData(); }

bool lsa_mgr::acceptable(const std::u16string& text) {
    if (text.size() > kMaxCredentialChars) return false;
    // The explicit length 4 keeps the NUL in the set, where the literal would otherwise end. A
    // newline or '|' inside a name or password would shift the record boundaries that findUser and
    // query rely on.
    return text.find_first_of(std::u16string(u"\n\r|\0", 4)) == std::u16string::npos;
}

void lsa_mgr::freeData() {
    platform::wipe_text(data_);
    data_.clear();
}

void lsa_mgr::extractDataString(const std::string& bytes) {
    freeData();
    if (bytes.empty()) {
        dprintf(D_ALWAYS, "lsa_mgr::extractDataString() has been called with no data\n");
        return;
    }
    data_.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < data_.size(); ++i) {
        data_[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
}

lsa_mgr::Load lsa_mgr::loadData(const platform::ProtectedStoreLock& lock) {
    freeData();
    if (!lock.ok()) {
        std::printf("LsaOpenPolicy returned %lu\n", static_cast<unsigned long>(lock.status()));
        return Load::kUnreadable;
    }
    std::string sealed;
    std::int32_t err = platform::retrieve_private_data(lock, kStoreKey, &sealed);
    // Kept apart from unreadable because storeDataToRegistry starts a new store only when none
    // exists; query and remove treat both as user not found.
    if (err == platform::kErrorFileNotFound) return Load::kEmpty;
    if (err != 0) {
        dprintf(D_ALWAYS, "lsa_mgr: cannot read the credential store (error %d)\n", static_cast<int>(err));
        return Load::kUnreadable;
    }
    std::string plain;
    err = platform::unprotect_data(sealed, &plain, nullptr);
    if (err != 0) {
        // Never taken as plain text: a store that does not open is damaged
        // or forged.
        dprintf(D_ALWAYS, "lsa_mgr: the credential store cannot be unprotected (error %d)\n", static_cast<int>(err));
        return Load::kUnreadable;
    }
    extractDataString(plain);
    platform::wipe_text(plain);
    // A store written by this class always starts with its newline.
    if (data_.empty() || data_[0] != u'\n' || plain.size() % 2 != 0) {
        dprintf(D_ALWAYS, "lsa_mgr: the credential store does not hold records\n");
        freeData();
        return Load::kUnreadable;
    }
    return Load::kLoaded;
}

bool lsa_mgr::storeData(const platform::ProtectedStoreLock& lock, const std::u16string& text) {
    if (!lock.ok()) {
        dprintf(D_ALWAYS, "LsaOpenPolicy returned %lu\n", static_cast<unsigned long>(lock.status()));
        return false;
    }
    std::string bytes = to_bytes(text);
    std::string sealed;
    std::int32_t err = platform::protect_data(bytes, kDescription, &sealed);
    // These bytes hold every password in clear, so they are wiped before the result is looked at,
    // on failure too.
    platform::wipe_text(bytes);
    if (err != 0) {
        // The previous store stays: nothing unsealed is ever written.
        dprintf(D_ALWAYS, "Encryption error! errorcode=%lu \n", static_cast<unsigned long>(err));
        return false;
    }
    dprintf(D_FULLDEBUG, "Attempting to store %d bytes to reg key...\n", static_cast<int>(sealed.size()));
    return platform::store_private_data(lock, kStoreKey, sealed) == 0;
}

std::size_t lsa_mgr::findUser(const std::u16string& user) const {
    // The newline and the bar pin both ends of the name, so a search for "bob" does not match
    // "bobby" or text inside a password.
    std::u16string needle = u"\n" + user + u"|";
    for (std::size_t at = data_.find(u'\n'); at != std::u16string::npos; at = data_.find(u'\n', at + 1)) {
        if (equal_nocase_at(data_, at, needle)) return at;
    }
    return std::u16string::npos;
}

// The cut starts at the record's leading newline and stops before the next one, which then leads
// what follows: taking a out of "\na|x\nb|y\n" leaves "\nb|y\n".
std::u16string lsa_mgr::withoutRecord(std::size_t at) const {
    std::size_t end = data_.find(u'\n', at + 1);
    std::u16string text = data_.substr(0, at);
    if (end != std::u16string::npos) text.append(data_, end, std::u16string::npos);
    // loadData refuses a text that does not start with a newline, so even an emptied store keeps
    // one.
    if (text.empty()) text = u"\n";
    return text;
}

bool lsa_mgr::storeDataToRegistry(const std::u16string& user, const std::u16string& password) {
    if (user.empty()) {
        std::printf("Must specify a Login!\n");
        return false;
    }
    if (password.empty()) {
        std::printf("Must specify a Password!\n");
        return false;
    }
    if (!acceptable(user) || !acceptable(password)) {
        dprintf(D_ALWAYS, "lsa_mgr: refusing a user or password with a line end, '|', NUL or over %zu characters\n",
                kMaxCredentialChars);
        return false;
    }
    platform::ProtectedStoreLock lock;
    Load load = loadData(lock);
    if (load == Load::kUnreadable) {
        // Replacing an unreadable store would lose every other record.
        std::printf("lsa_mgr::storeDataToRegistry() failed!\n");
        return false;
    }
    std::u16string text;
    if (load == Load::kLoaded) {
        std::size_t at = findUser(user);
        // Dropping the old record first makes a second store for the same user a replacement; the
        // new record goes to the end.
        text = at == std::u16string::npos ? data_ : withoutRecord(at);
    } else {
        text = u"\n";
    }
    // The newline that already ends the text serves as the leading newline of the new record.
    text += user;
    text += u'|';
    text += password;
    text += u'\n';
    bool ok = storeData(lock, text);
    if (!ok) std::printf("lsa_mgr::storeDataToRegistry() failed!\n");
    platform::wipe_text(text);
    freeData();
    return ok;
}

// On success data_ stays loaded and the caller must free it; on failure it is already wiped.
std::size_t lsa_mgr::loadAndFind(const platform::ProtectedStoreLock& lock, const std::u16string& user) {
    if (user.empty() || !acceptable(user) || loadData(lock) != Load::kLoaded) return std::u16string::npos;
    std::size_t at = findUser(user);
    if (at == std::u16string::npos) freeData();
    return at;
}

bool lsa_mgr::query(const std::u16string& user, std::u16string* password) {
    password->clear();
    platform::ProtectedStoreLock lock;
    std::size_t at = loadAndFind(lock, user);
    if (at == std::u16string::npos) return false;
    // Skips the newline, the name and the bar: for user a in "\na|x\n", found at 0, start is 0 + 1
    // + 1 + 1 = 3 and end is 4, which yields "x".
    std::size_t start = at + 1 + user.size() + 1;
    std::size_t end = data_.find(u'\n', start);
    password->assign(data_, start, end == std::u16string::npos ? std::u16string::npos : end - start);
    freeData();
    return true;
}

bool lsa_mgr::remove(const std::u16string& user) {
    platform::ProtectedStoreLock lock;
    std::size_t at = loadAndFind(lock, user);
    if (at == std::u16string::npos) return false;
    std::u16string text = withoutRecord(at);
    bool ok = storeData(lock, text);
    platform::wipe_text(text);
    freeData();
    return ok;
}
