// Fuzz target: a record read from whatever bytes a peer sends.  The first
// byte chooses the reader (its options) and whether a session key exists;
// the rest is the message.  Every reader must fail cleanly on a bad count,
// line or protected string, never allocate on the strength of the count,
// and leave a record that can still be printed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lodax/attr_name_set.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/memory_stream.h"
#include "varkel_utils/record/compat_lodax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<unsigned char> bytes(data + 1, data + size);
    compat_lodax::Lodax record;
    MemoryStream in(bytes);
    if (mode & 0x80) in.set_test_key(0x3c);
    switch (mode & 0x7) {
        case 0: getLodax(&in, record); break;
        case 1: getLodax(&in, record, (mode >> 3) & 0x3b); break;
        case 2: getLodaxJoined(&in, record); break;
        default: {
            compat_lodax::Lodax* fresh = getLodaxNew(&in);
            delete fresh;
            break;
        }
    }
    // Whatever was read must go out again.
    MemoryStream out;
    putLodax(&out, record, 0, nullptr);
    lodax::AttrNameSet names;
    for (const auto& attr : record) mergeNamesFromAttr(record, attr.first.c_str(), names, true);
    return 0;
}
