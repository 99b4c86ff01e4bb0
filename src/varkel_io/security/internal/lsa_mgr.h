// lsa_mgr: the local credential store.  One protected value in the
// machine's private data under the key "Q$Guxebv_ep713780" holds a UTF-16
// text: a newline, then one record per credential, "user@domain|password"
// and a newline.  Records are found by newline, user and "|", ignoring the
// case of ASCII letters.
//
// Invariants:
// - each operation holds the store's lock from its load to its store, so
//   writers in other threads and processes never lose one another's records;
// - a user or password holding a newline, carriage return, "|" or NUL, or
//   longer than kMaxCredentialChars, is refused before anything is written,
//   so no text can forge or break another record;
// - a stored value that cannot be unprotected is an error, never read as
//   plain text, and an add never replaces a store it could not read;
// - when sealing fails the previous store stays as it was;
// - every copy of the text and of a password is wiped before it is freed.
#ifndef VARKEL_IO_SECURITY_LSA_MGR_H
#define VARKEL_IO_SECURITY_LSA_MGR_H

#include <string>

namespace platform {
class ProtectedStoreLock;
}

class lsa_mgr {
public:
    // The private-data key and the description the sealed value carries.
    static const char16_t kStoreKey[];
    static const char kDescription[];
    // What a user or password may hold at most (characters).
    static constexpr std::size_t kMaxCredentialChars = 254;

    lsa_mgr() = default;
    ~lsa_mgr();
    lsa_mgr(const lsa_mgr&) = delete;
    lsa_mgr& operator=(const lsa_mgr&) = delete;

    // Adds or replaces the user's record; true when stored.
    bool storeDataToRegistry(const std::u16string& user, const std::u16string& password);
    // The stored password; false when none (or the store cannot be read).
    bool query(const std::u16string& user, std::u16string* password);
    // Deletes the user's record; true when it was there and the store took
    // the change.
    bool remove(const std::u16string& user);

    // True when a user or password may be stored.
    static bool acceptable(const std::u16string& text);

private:
    enum class Load { kLoaded, kEmpty, kUnreadable };
    Load loadData(const platform::ProtectedStoreLock& lock);
    bool storeData(const platform::ProtectedStoreLock& lock, const std::u16string& text);
    void extractDataString(const std::string& bytes);
    // The position of the newline before the user's record, or npos.
    std::size_t findUser(const std::u16string& user) const;
    // Loads the store and finds the user; npos (nothing kept) when the store
    // does not load or holds no such record.
    std::size_t loadAndFind(const platform::ProtectedStoreLock& lock, const std::u16string& user);
    // Without the record that starts at the newline `at`.
    std::u16string withoutRecord(std::size_t at) const;
    void freeData();

    std::u16string data_;
};

#endif
