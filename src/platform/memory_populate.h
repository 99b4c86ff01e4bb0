// Mapping in memory ahead of a large copy.
//
// A fresh buffer of a megabyte takes a page fault per 4 KiB page on its first
// write, and right after a fork even pages the process already had take one
// (they are still marked copy-on-write).  Under virtualisation each fault is
// expensive; asking the kernel to map the whole range for writing in one call
// costs a fraction of that.  Contents are kept: this only maps pages in.
#pragma once

#include <cstddef>

namespace platform {

// Maps in, for writing, every whole page inside [begin, begin + length).
// Best effort: a kernel without the request, or a range of less than a page,
// leaves the faults to happen as usual.
void populate_for_write(void* begin, std::size_t length);

}  // namespace platform
