// See protected_store.h.
#include "platform/protected_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/secure_random.h"
#include "platform/internal/store_files.h"
#include "platform/utf16_text.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Keeps private values as files below one store directory and seals data with a key kept there
// too. For private data a caller first builds a ProtectedStoreLock, which fixes the directory and
// takes the lock; retrieve_private_data and store_private_data then turn the key into a path
// through that lock. protect_data and unprotect_data take no such lock: both fetch the key through
// machine_key, which settles races between processes with a link. Results are error codes, with 0
// for success.
StoreDirectory g_store("lsa");
// Held for a caller's whole operation; apart from the directory's own mutex,
// which every look-up of the directory takes (sealing does, under this one).
std::mutex g_operation_mutex;
std::atomic<bool> g_fail_protect{false};

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Also keeps the plain text's length within the int that the OpenSSL calls take.
constexpr std::size_t kMaxValueBytes = 16 * 1024 * 1024;
// "VKP1", the description's length (two bytes, big-endian), the
// description, the nonce, the cipher text, the tag.
const char kMagic[4] = {'V', 'K', 'P', '1'};
constexpr std::size_t kMaxDescription = 0xFFFF;

// Bytes are read as unsigned, since a negative char would index outside the digits. Each gives
// exactly two digits, so different keys never share a name: "a/b" becomes "612f62".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bool key_path(const ProtectedStoreLock& lock, const std::u16string& key, std::string* path) {
    std::string utf8;
    // An empty key would name the data directory itself.
    if (key.empty() || !utf16_to_utf8(key, &utf8)) return false;
    *path = lock.dir() + "/data/" + hex(utf8);
    return true;
}

// The machine key, made on first use.  A new key is written to a private
// temporary file and linked into place, so two processes making it at once
// both end with the one that won the link.
std::int32_t machine_key(std::string* key) {
    std::string dir = g_store.get();
    if (dir.empty()) return kErrorNotSupported;
    if (!make_secret_dirs(dir, {"data"})) return kErrorAccessDenied;
    std::string path = dir + "/machine.key";
    // The first round may find no key and make one; the second reads back whichever key was
    // linked, this process's or another's.
    for (int attempt = 0; attempt < 2; ++attempt) {
        StoreRead r = read_secret_file(path, kKeyBytes, key);
        if (r == StoreRead::kRead) return key->size() == kKeyBytes ? 0 : kErrorAccessDenied;
        if (r != StoreRead::kMissing) return kErrorAccessDenied;
        std::string fresh(kKeyBytes, '\0');
        if (!secure_random_bytes(&fresh[0], kKeyBytes)) return kErrorAccessDenied;
        std::string tmp = dir + "/.machine.key." + std::to_string(::getpid()) + ".new";
        bool written = write_secret_file(tmp, fresh);
        wipe_text(fresh);
        if (!written) return kErrorAccessDenied;
        // link fails if the name exists, whereas a rename would replace a key that may already
        // have sealed values.
        int linked = ::link(tmp.c_str(), path.c_str());
        // Saved at once, because unlink may overwrite errno.
        int link_errno = errno;
        ::unlink(tmp.c_str());
        if (linked != 0 && link_errno != EEXIST) return kErrorAccessDenied;
    }
    return kErrorAccessDenied;
}

// Frees the context on every way out. The allocation may give null, so users test ctx first;
// freeing null does nothing.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

void set_protected_store_dir(const std::string& dir) { g_store.set(dir); }

std::string protected_store_dir() { return g_store.get(); }

struct ProtectedStoreLock::Held {
    explicit Held(const std::string& dir) : lock(g_operation_mutex, dir) {}
    StoreLock lock;
};

// The directory is copied once, so a later set_protected_store_dir does not move an operation
// already under way.
ProtectedStoreLock::ProtectedStoreLock() : dir_(g_store.get()) {
    if (dir_.empty()) {
        status_ = kErrorNotSupported;
        return;
    }
    if (!make_secret_dirs(dir_, {"data"})) {
        status_ = kErrorAccessDenied;
        return;
    }
    held_ = std::make_unique<Held>(dir_);
    if (!held_->lock.ok()) status_ = kErrorAccessDenied;
}

// Defined here because unique_ptr can destroy Held only where its type is complete; this releases
// the lock.
ProtectedStoreLock::~ProtectedStoreLock() = default;

std::int32_t retrieve_private_data(const ProtectedStoreLock& lock, const std::u16string& key, std::string* data) {
    data->clear();
    if (!lock.ok()) return lock.status();
    std::string path;
    // Reports a key that is empty or cannot be converted; a lock that failed has already answered
    // with its own status.
    if (!key_path(lock, key, &path)) return kErrorInvalidParameter;
    switch (read_secret_file(path, kMaxValueBytes, data)) {
        case StoreRead::kRead: return 0;
        case StoreRead::kMissing: return kErrorFileNotFound;
        // Cleared so that a failed read leaves no partial value with the caller.
        default: data->clear(); return kErrorAccessDenied;
    }
}

std::int32_t store_private_data(const ProtectedStoreLock& lock, const std::u16string& key, const std::string& data) {
    if (!lock.ok()) return lock.status();
    std::string path;
    if (!key_path(lock, key, &path)) return kErrorInvalidParameter;
    return write_secret_file(path, data) ? 0 : kErrorAccessDenied;
}

// The result's size follows from its layout: a 2-byte description and 5 bytes of plain text give 4
// + 2 + 2 + 12 + 5 + 16 = 41 bytes. plain and sealed must be different strings, as sealed is
// cleared first.
std::int32_t protect_data(const std::string& plain, const std::string& description, std::string* sealed) {
    sealed->clear();
    if (g_fail_protect.load()) return kErrorAccessDenied;
    if (description.size() > kMaxDescription || plain.size() > kMaxValueBytes) return kErrorInvalidParameter;
    std::string key;
    std::int32_t err = machine_key(&key);
    if (err != 0) return err;
    std::string header(kMagic, sizeof kMagic);
    header.push_back(static_cast<char>(description.size() >> 8));
    header.push_back(static_cast<char>(description.size() & 0xFF));
    header += description;
    // Drawn afresh for each call, because GCM breaks down if a nonce repeats under one key.
    unsigned char nonce[kNonceBytes];
    if (!secure_random_bytes(nonce, sizeof nonce)) {
        wipe_text(key);
        return kErrorAccessDenied;
    }
    std::string body(plain.size(), '\0');
    unsigned char tag[kTagBytes];
    CipherContext c;
    int n = 0;
    int n2 = 0;
    // The update with a null output feeds the header in as authenticated but unencrypted data. The
    // tag can be fetched only after the final call.
    bool ok =
        c.ctx &&
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           nonce) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(header.data()),
                          static_cast<int>(header.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(&body[0]), &n,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(&body[0]) + n, &n2) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
    wipe_text(key);
    if (!ok) return kErrorAccessDenied;
    *sealed = header + std::string(reinterpret_cast<char*>(nonce), sizeof nonce) + body +
              std::string(reinterpret_cast<char*>(tag), sizeof tag);
    return 0;
}

std::int32_t unprotect_data(const std::string& sealed, std::string* plain, std::string* description) {
    plain->clear();
    if (description) description->clear();
    // The length test also guards the reads of sealed[4] and sealed[5] below.
    if (sealed.size() < sizeof kMagic + 2 || sealed.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0)
        return kErrorInvalidData;
    std::size_t desc_len = (static_cast<unsigned char>(sealed[4]) << 8) | static_cast<unsigned char>(sealed[5]);
    std::size_t header_len = sizeof kMagic + 2 + desc_len;
    // Without this test the subtraction for body_len could wrap around. For the 41-byte example,
    // header_len is 8 and body_len is 41 - 8 - 12 - 16 = 5.
    if (sealed.size() < header_len + kNonceBytes + kTagBytes) return kErrorInvalidData;
    std::string key;
    std::int32_t err = machine_key(&key);
    if (err != 0) return err;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + header_len;
    const unsigned char* body = nonce + kNonceBytes;
    std::size_t body_len = sealed.size() - header_len - kNonceBytes - kTagBytes;
    std::string out(body_len, '\0');
    CipherContext c;
    int n = 0;
    int n2 = 0;
    unsigned char tag[kTagBytes];
    std::copy(body + body_len, body + body_len + kTagBytes, tag);
    // The tag is checked only by the final call, so the bytes stay in the local out until then and
    // are wiped if it fails.
    bool ok = c.ctx &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &n, bytes, static_cast<int>(header_len)) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(&out[0]), &n, body,
                                static_cast<int>(body_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &n2) == 1;
    wipe_text(key);
    if (!ok) {
        wipe_text(out);
        return kErrorInvalidData;
    }
    *plain = std::move(out);
    if (description) description->assign(sealed, sizeof kMagic + 2, desc_len);
    return 0;
}

// The setting lasts: protect_data keeps failing until this is called with false.
void fail_protect_data_for_testing(bool fail) { g_fail_protect.store(fail); }

}  // namespace platform
