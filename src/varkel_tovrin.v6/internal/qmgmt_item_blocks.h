// The blocks in which item data travels: lines gathered into blocks of at
// most QMGMT_ITEM_BLOCK_SIZE bytes, a block ending only between lines, each
// full block handed to the sink (the socket) as it is complete.
//
// Invariant: the buffer never holds more than the block size; a line that
// cannot fit a block on its own is refused (E2BIG) whatever the buffer
// holds, and leaves the buffer as it was.
#ifndef VARKEL_TOVRIN_V6_QMGMT_ITEM_BLOCKS_H
#define VARKEL_TOVRIN_V6_QMGMT_ITEM_BLOCKS_H

#include <cerrno>
#include <functional>
#include <string>

#include "varkel_tovrin.v6/qmgmt_send_stubs.h"

class ItemBlocks {
public:
    // The sink answers false when the block could not be sent.
    using Sink = std::function<bool(const char* data, int size)>;
    explicit ItemBlocks(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(QMGMT_ITEM_BLOCK_SIZE); }

    // 0, E2BIG for a line longer than a block, ETIMEDOUT when the sink fails.
    int add(const std::string& line) {
        if (line.size() > static_cast<size_t>(QMGMT_ITEM_BLOCK_SIZE)) return E2BIG;
        if (buffer_.size() + line.size() > static_cast<size_t>(QMGMT_ITEM_BLOCK_SIZE) && !flush()) return ETIMEDOUT;
        buffer_ += line;
        return 0;
    }
    // Sends what the buffer holds (nothing when empty).
    bool flush() {
        if (buffer_.empty()) return true;
        if (!sink_(buffer_.data(), static_cast<int>(buffer_.size()))) return false;
        buffer_.clear();
        return true;
    }
    size_t buffered() const { return buffer_.size(); }

private:
    Sink sink_;
    std::string buffer_;
};

#endif
