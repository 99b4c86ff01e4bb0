// Open-flag wire values; see open_flags_wire.h.
//
// The table holds {wire value, _O_* value}; read-only is 0 on both sides
// and so never contributes a bit.
#include "varkel_utils/tables/internal/open_flags_wire.h"

#include "platform/open_flags.h"

namespace {

struct WireFlag {
    int wire;
    int local;
};

constexpr WireFlag kWireFlags[] = {
    {0x0000, WIN_O_RDONLY}, {0x0001, WIN_O_WRONLY}, {0x0002, WIN_O_RDWR},   {0x0100, WIN_O_CREAT},
    {0x0200, WIN_O_TRUNC},  {0x0400, WIN_O_EXCL},   {0x1000, WIN_O_APPEND},
};

}  // namespace

int open_flags_to_wire(int flags) {
    int wire = 0;
    for (const WireFlag& row : kWireFlags) {
        if (flags & row.local) wire |= row.wire;
    }
    return wire;
}

int open_flags_from_wire(int wire_flags) {
    int flags = 0;
    for (const WireFlag& row : kWireFlags) {
        if (wire_flags & row.wire) flags |= row.local;
    }
    return flags | WIN_O_BINARY;
}
