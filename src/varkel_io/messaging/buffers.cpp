// Buf and BufferChain (see the header).
#include "varkel_io/messaging/internal/buffers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/internal/timed_io.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Holds message bytes in bounded blocks and links those blocks into a chain that reads as one
// stream. A Buf appends at length_ and consumes at position_, and its copies and socket calls rely
// on position_ <= length_ <= capacity_; its storage is allocated on first use by ensure(). Room
// for a header can be kept with seek() before the payload is appended, and flush() then fills it
// in and sends the whole block. BufferChain owns the buffers appended to it, moves current_
// forward as they are consumed, and copies into temporary_ only when a delimited run crosses
// buffers.
std::atomic<unsigned long> g_created{0};
std::atomic<unsigned long> g_deleted{0};

// The packet header whose bytes the digest leaves out.
constexpr int kDigestedHeader = 21;

}  // namespace

Buf::Buf(int capacity) : capacity_(capacity > 0 ? capacity : 1) { ++g_created; }

Buf::~Buf() {
    free(data_);
    ++g_deleted;
}

unsigned long Buf::created_count() { return g_created; }
unsigned long Buf::deleted_count() { return g_deleted; }

void Buf::dump_counts() {
    dprintf(D_ALWAYS, "IO: Buffer management:\n");
    dprintf(D_ALWAYS, "IO:     created: %lu\n", created_count());
    dprintf(D_ALWAYS, "IO:     deleted: %lu\n\n", deleted_count());
}

char* Buf::ensure() {
    if (!data_) {
        data_ = static_cast<char*>(malloc(static_cast<size_t>(capacity_)));
        VARKEL_ASSERT_AS(data_ != nullptr, "dta");
    }
    return data_;
}

int Buf::put_max(const void* bytes, int count) {
    // Copies only what still fits and returns that count: with capacity 10 and length 8, a count
    // of 5 stores 2 bytes. A negative count stores nothing.
    int n = std::max(0, std::min(count, capacity_ - length_));
    if (n > 0) {
        memcpy(ensure() + length_, bytes, static_cast<size_t>(n));
        length_ += n;
    }
    return n;
}

int Buf::put_force(const void* bytes, int count) {
    if (count <= 0) return 0;
    // Growing to exactly length_ + count leaves put_max room for all of it: length 8 and count 5
    // grow a 10-byte buffer to 13.
    if (length_ + count > capacity_) grow(length_ + count);
    return put_max(bytes, count);
}

int Buf::get_max(void* destination, int count) {
    int n = std::max(0, std::min(count, length_ - position_));
    if (n > 0) {
        memcpy(destination, ensure() + position_, static_cast<size_t>(n));
        position_ += n;
    }
    return n;
}

bool Buf::peek(char& byte) const {
    if (length_ == 0 || position_ >= length_) return false;
    byte = data_[position_];
    return true;
}

int Buf::find(char byte) const {
    if (position_ >= length_) return -1;
    const void* hit = memchr(data_ + position_, byte, static_cast<size_t>(length_ - position_));
    return hit ? static_cast<int>(static_cast<const char*>(hit) - (data_ + position_)) : -1;
}

// Clamps the position to 0..capacity_ - 1 and returns the old one. Moving past the end also
// extends length_ without writing the gap: seek(21) on an empty 100-byte buffer leaves both at 21,
// so the next put lands after 21 bytes that the caller must still fill.
int Buf::seek(int position) {
    int old = position_;
    position_ = std::max(0, std::min(position, capacity_ - 1));
    if (length_ < position_) {
        ensure();
        length_ = position_;
    }
    return old;
}

void Buf::skip(int count) { position_ = std::min(length_, position_ + std::max(0, count)); }

void Buf::filled(int count) { length_ = std::min(capacity_, length_ + std::max(0, count)); }

void Buf::grow(int size) {
    if (size < capacity_) return;
    char* bigger = static_cast<char*>(malloc(static_cast<size_t>(size)));
    VARKEL_ASSERT_AS(bigger != nullptr, "dta");
    // Only the bytes in use move over; length_ and position_ are offsets, so they stay valid in
    // the new block.
    if (data_ && length_ > 0) memcpy(bigger, data_, static_cast<size_t>(length_));
    free(data_);
    data_ = bigger;
    capacity_ = size;
}

void Buf::release() {
    free(data_);
    data_ = nullptr;
}

void Buf::swap(Buf& other) {
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    std::swap(position_, other.position_);
    // The chain link travels with the contents, so swapping a linked buffer also changes what
    // follows it in its chain.
    std::swap(next_, other.next_);
}

int Buf::write(const char* peer, int fd, int count, int timeout, bool non_blocking) {
    // A negative or too large count means everything unread, which is how flush() asks for the
    // whole buffer with -1.
    if (count < 0 || count > length_ - position_) count = length_ - position_;
    if (count == 0) return 0;
    int written = varkel_write(peer, fd, ensure() + position_, count, timeout, 0, non_blocking);
    if (written < 0) {
        dprintf(D_ALWAYS, "Buf::write(): varkel_write() failed\n");
        return -1;
    }
    // Only the bytes actually sent are consumed, so after a partial write another call continues
    // where this one stopped.
    position_ += written;
    return written;
}

int Buf::flush(const char* peer, int fd, const void* header, int header_size, int timeout, bool non_blocking) {
    if (header_size > capacity_) return -1;
    // The header overwrites the front of the block and leaves length_ alone, so its room must
    // already be counted in length_; otherwise it would cover payload or not be sent.
    if (header && header_size > 0) memcpy(ensure(), header, static_cast<size_t>(header_size));
    position_ = 0;
    int result = write(peer, fd, -1, timeout, non_blocking);
    // A non-blocking send that stopped early keeps its bytes and position_, and write() can send
    // the rest; calling flush() again would start over from byte 0. A blocking send empties the
    // buffer even when it failed.
    if (!non_blocking || result == length_) reset();
    return result;
}

int Buf::read(const char* peer, int fd, int count, int timeout, bool non_blocking) {
    // Unlike write(), a count that is negative or does not fit is refused, not clamped.
    if (count < 0 || count > capacity_ - length_) {
        dprintf(D_ALWAYS, "IO: Buffer too small\n");
        return -1;
    }
    if (count == 0) return 0;
    int got = varkel_read(peer, fd, ensure() + length_, count, timeout, 0, non_blocking);
    if (got < 0) {
        dprintf(D_ALWAYS, "Buf::read(): varkel_read() failed\n");
        return got;
    }
    length_ += got;
    return got;
}

bool Buf::compute_digest(unsigned char* out, DigestMac& mac) {
    // The digest starts after the header, so a 30-byte buffer contributes its last 9 bytes; one of
    // 21 bytes or fewer contributes none.
    if (length_ > kDigestedHeader) {
        mac.addMD(reinterpret_cast<const unsigned char*>(ensure()) + kDigestedHeader, length_ - kDigestedHeader);
    }
    unsigned char* result = mac.computeMD();
    if (!result) return false;
    memcpy(out, result, DigestMac::kDigestSize);
    free(result);
    return true;
}

bool Buf::verify_digest(const unsigned char* expected, DigestMac& mac) {
    // Nothing is skipped here: every byte held goes into the check, whatever position_ is.
    if (length_ > 0) mac.addMD(reinterpret_cast<const unsigned char*>(ensure()), length_);
    return mac.verifyMD(expected);
}

// ---- BufferChain -----------------------------------------------------------

void BufferChain::free_temporary() {
    free(temporary_);
    temporary_ = nullptr;
}

void BufferChain::append(Buf* buf) {
    drop_temporary();
    buf->set_next(nullptr);
    if (!head_) {
        head_ = tail_ = current_ = buf;
        return;
    }
    tail_->set_next(buf);
    tail_ = buf;
    if (!current_) current_ = buf;
}

int BufferChain::get(void* destination, int count) {
    char* out = static_cast<char*>(destination);
    int copied = 0;
    while (current_ && copied < count) {
        copied += current_->get_max(out + copied, count - copied);
        if (current_->consumed()) {
            // current_ stays on the last buffer even when it is used up, so a buffer appended
            // later is reached through its link.
            if (!current_->next()) break;
            current_ = current_->next();
        }
    }
    return copied;
}

// Returns the length of the run including the delimiter, or -1 with nothing consumed when no
// buffer holds it. The pointer leads into the current buffer or into temporary_, so the caller
// must not free it, and it must be used before the chain is changed or read this way again.
int BufferChain::get_delimited(char*& pointer, char delimiter) {
    drop_temporary();
    if (!current_) return -1;
    int offset = current_->find(delimiter);
    if (offset >= 0) {
        pointer = const_cast<char*>(current_->read_pointer());
        current_->skip(offset + 1);
        return offset + 1;
    }
    // Size the run across the following buffers before copying anything.
    long long run = current_->remaining();
    for (Buf* b = current_->next(); b; b = b->next()) {
        int hit = b->find(delimiter);
        if (hit >= 0) {
            // With "ab" left in the current buffer and "cd;" in the next, run is 2 + 3 = 5 when
            // looking for ';'. The limit that follows exists because get() counts in int.
            run += hit + 1;
            if (run > 0x7fffffffLL) return -1;
            temporary_ = static_cast<char*>(malloc(static_cast<size_t>(run)));
            VARKEL_ASSERT_AS(temporary_ != nullptr, "tmp_buf");
            int got = get(temporary_, static_cast<int>(run));
            pointer = temporary_;
            return got;
        }
        run += b->remaining();
    }
    return -1;
}

bool BufferChain::peek(char& byte) {
    drop_temporary();
    while (current_) {
        if (current_->peek(byte)) return true;
        if (!current_->consumed() || !current_->next()) return false;
        current_ = current_->next();
    }
    return false;
}

Buf* BufferChain::release_first() {
    Buf* first = head_;
    if (first) {
        head_ = first->next();
        // The first buffer is unlinked before reset() deletes the others; it then belongs to the
        // caller, emptied of its content.
        first->set_next(nullptr);
        first->reset();
    }
    reset();
    return first;
}

void BufferChain::reset() {
    drop_temporary();
    Buf* b = head_;
    while (b) {
        Buf* next = b->next();
        delete b;
        b = next;
    }
    head_ = tail_ = current_ = nullptr;
}
