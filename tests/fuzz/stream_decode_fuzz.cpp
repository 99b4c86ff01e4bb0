// Fuzz target: values decoded from whatever bytes a peer sends.  The first
// byte chooses encryption (and its key); the rest is the message.  Every
// reader must fail cleanly at the end of the bytes, never read past them or
// allocate on the strength of an announced length.
#include "varkel_io/messaging/memory_stream.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/strings/mystring.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    MemoryStream in(std::vector<unsigned char>(data + 1, data + size));
    in.set_test_key(static_cast<unsigned char>(data[0] | 1));
    in.switch_crypto(data[0] & 1);
    in.decode();
    // Read a cycle of every form until the bytes run out.
    for (int round = 0; round < 64 && !in.at_end_of_message(); ++round) {
        int i;
        unsigned u;
        long l;
        int64_t w;
        short s;
        double d;
        float f;
        char c;
        std::string text;
        MyString my;
        char* heap = nullptr;
        char* maybe_null = nullptr;
        char small[8];
        const char* in_place = nullptr;
        int count = 0;
        JobIdPair id;
        in.code(i);
        in.code(u);
        in.code_long(l);
        in.code(w);
        in.code(s);
        in.code(d);
        in.code(f);
        in.code(c);
        in.code(text);
        in.code(my);
        if (in.code(heap)) free(heap);
        if (in.code_nullstr(maybe_null)) free(maybe_null);
        in.get(small, sizeof small);
        in.read_text_in_place(in_place, count);
        char* secret = nullptr;
        if (in.get_secret(secret)) free(secret);
        in.code_job_id(id);
    }
    return 0;
}
