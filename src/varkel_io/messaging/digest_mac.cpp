// DigestMac over OpenSSL's EVP digest interface (see the header).
#include "varkel_io/messaging/internal/digest_mac.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/log/safe_open.h"

namespace {

// Computes 16-byte MD5 digests over bytes fed in pieces, with the key's bytes, if any, fed first.
// Feeding and finishing both go through start(), which sets up the context only when no unit is
// open, so one object serves a run of messages. addMD() and addMDFile() extend the open unit;
// computeMD() and verifyMD() close it. The static once-calls run a single unit on a local object.
constexpr size_t kFileChunk = 1048576;

// The digest is fetched from its provider once: EVP_md5() alone makes
// OpenSSL look it up again on every initialisation, that is for every
// message of a stream that carries digests.  Kept for the process's life.
const EVP_MD* md5_digest() {
    static const EVP_MD* const fetched = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md ? md : EVP_md5();
    }();
    return fetched;
}

}  // namespace

DigestMac::DigestMac() : DigestMac(nullptr) {}

DigestMac::DigestMac(const CipherKey* key) {
    // start() reads key_ again for each unit, so the object keeps its own CipherKey instead of the
    // caller's pointer.
    if (key) key_.reset(new CipherKey(*key));
}

// The context is still null if no unit ever started; EVP_MD_CTX_free accepts that.
DigestMac::~DigestMac() { EVP_MD_CTX_free(context_); }

bool DigestMac::init() {
    // Clearing the flag makes start() initialise again, which discards bytes already added to an
    // open unit.
    started_ = false;
    return start();
}

bool DigestMac::start() {
    if (started_) return true;
    if (!context_) context_ = EVP_MD_CTX_new();
    if (!context_ || EVP_DigestInit_ex(context_, md5_digest(), nullptr) != 1) return false;
    started_ = true;
    if (key_ && key_->keyLength() > 0) {
        EVP_DigestUpdate(context_, key_->keyData(), static_cast<size_t>(key_->keyLength()));
    }
    return true;
}

void DigestMac::addMD(const unsigned char* bytes, int count) {
    // Null or empty input leaves the unit unstarted; computeMD() then starts it and yields the
    // digest of the key alone, or of no bytes without a key.
    if (bytes && count > 0 && start()) EVP_DigestUpdate(context_, bytes, static_cast<size_t>(count));
}

unsigned char* DigestMac::computeMD() {
    unsigned char* result = static_cast<unsigned char*>(malloc(kDigestSize));
    unsigned int length = 0;
    if (!result || !start() || EVP_DigestFinal_ex(context_, result, &length) != 1 || length != kDigestSize) {
        free(result);
        result = nullptr;
    }
    // The next use starts the next unit.
    started_ = false;
    return result;
}

bool DigestMac::verifyMD(const unsigned char* expected) {
    // Closes the unit whatever the outcome, even when expected is null.
    unsigned char* actual = computeMD();
    bool same = actual && expected && memcmp(actual, expected, kDigestSize) == 0;
    free(actual);
    return same;
}

bool DigestMac::addMDFile(const char* path) {
    int fd = safe_open_existing(path, O_RDONLY);
    if (fd < 0) {
        // Saved first because dprintf may change errno.
        int err = errno;
        dprintf(D_ALWAYS, "addMDFile: can't open %s: %s\n", path, strerror(err));
        return false;
    }
    unsigned char* buffer = static_cast<unsigned char*>(calloc(kFileChunk, 1));
    VARKEL_ASSERT_AS(buffer != nullptr, "buffer != 0");
    bool ok = true;
    for (;;) {
        ssize_t got = read(fd, buffer, kFileChunk);
        // An interrupted read delivered no bytes, so repeating it skips nothing.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            dprintf(D_ALWAYS, "addMDFile: error reading from %s: %s\n", path, strerror(err));
            ok = false;
            break;
        }
        if (got == 0) break;
        // got is at most 1048576, so the cast to int cannot overflow. With full reads, a
        // 2500000-byte file arrives as 1048576, 1048576 and 402848 bytes, then 0 ends the loop.
        addMD(buffer, static_cast<int>(got));
        memset(buffer, 0, kFileChunk);
    }
    free(buffer);
    close(fd);
    return ok;
}

unsigned char* DigestMac::computeOnce(const unsigned char* bytes, int count) {
    return computeOnce(bytes, count, nullptr);
}

unsigned char* DigestMac::computeOnce(const unsigned char* bytes, int count, const CipherKey* key) {
    DigestMac mac(key);
    mac.addMD(bytes, count);
    return mac.computeMD();
}

bool DigestMac::verifyOnce(const unsigned char* expected, const unsigned char* bytes, int count) {
    return verifyOnce(expected, bytes, count, nullptr);
}

bool DigestMac::verifyOnce(const unsigned char* expected, const unsigned char* bytes, int count, const CipherKey* key) {
    unsigned char* actual = computeOnce(bytes, count, key);
    // A null result, from failed allocation or digest set-up, counts as a mismatch.
    bool same = actual && expected && memcmp(actual, expected, kDigestSize) == 0;
    free(actual);
    return same;
}
