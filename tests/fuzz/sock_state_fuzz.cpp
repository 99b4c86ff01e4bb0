// Fuzz target: the serialized socket text a child process reads from its
// parent (socket fields, then the encryption and digest states).  Reading
// must never crash or end the process; a text that restores must leave a
// consistent socket behind.
#include <cstdint>
#include <string>

#include "../varkel_io/messaging/test_sock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TestSock sock;
    const char* p = sock.restore_from_text(text.c_str());
    // The descriptor named in the text is not ours to keep or close.
    sock.forget_descriptor();
    if (p) p = sock.restore_crypto_state(p);
    if (p) p = sock.restore_digest_state(p);
    TestSock crypto_only;
    crypto_only.restore_crypto_state(text.c_str());
    TestSock digest_only;
    digest_only.restore_digest_state(text.c_str());
    return 0;
}
