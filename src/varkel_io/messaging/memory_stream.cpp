// MemoryStream: the byte movers of Stream over a vector (see the header).
#include "varkel_io/messaging/memory_stream.h"

#include <cstdlib>
#include <cstring>
#include <utility>

// Keeps one byte vector for both directions: writes append at its end, reads consume from
// `read_pos_`. With encryption on, `write_bytes` and `get_bytes` XOR each byte with the key; XOR
// undoes itself, so the same key restores what was written.
MemoryStream::MemoryStream(std::vector<unsigned char> incoming) : bytes_(std::move(incoming)) {}

void MemoryStream::set_bytes(std::vector<unsigned char> bytes) {
    bytes_ = std::move(bytes);
    // The rewind is required: the readers subtract the position from the size as unsigned numbers,
    // which would wrap if the new content were shorter than the old position.
    read_pos_ = 0;
}

int MemoryStream::write_bytes(const void* data, int count) {
    if (count < 0) return -1;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (int k = 0; k < count; ++k) {
        bytes_.push_back(encrypt_ ? static_cast<unsigned char>(p[k] ^ key_) : p[k]);
    }
    return count;
}

// May return fewer bytes than asked: a request for 8 with 3 left copies 3 and returns 3, and the
// next call returns 0.
int MemoryStream::get_bytes(void* destination, int count) {
    if (count <= 0) return 0;
    size_t left = bytes_.size() - read_pos_;
    size_t n = static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
    unsigned char* out = static_cast<unsigned char*>(destination);
    for (size_t k = 0; k < n; ++k) {
        unsigned char b = bytes_[read_pos_ + k];
        out[k] = encrypt_ ? static_cast<unsigned char>(b ^ key_) : b;
    }
    read_pos_ += n;
    return static_cast<int>(n);
}

int MemoryStream::read_in_place(char*& pointer, char delimiter) {
    size_t left = bytes_.size() - read_pos_;
    if (left == 0) return 0;
    const void* hit = memchr(bytes_.data() + read_pos_, delimiter, left);
    if (!hit) return 0;
    // The count includes the delimiter, so "ab" ended by a zero byte gives 3 and the next read
    // starts after it. Without a delimiter nothing is consumed.
    size_t n = static_cast<size_t>(static_cast<const unsigned char*>(hit) - (bytes_.data() + read_pos_)) + 1;
    pointer = reinterpret_cast<char*>(bytes_.data() + read_pos_);
    read_pos_ += n;
    return static_cast<int>(n);
}

bool MemoryStream::peek_byte(char& byte) {
    if (read_pos_ >= bytes_.size()) return false;
    byte = static_cast<char>(bytes_[read_pos_]);
    return true;
}

// Leaves the bytes and the read position alone, so successive messages lie back to back in the
// vector.
bool MemoryStream::end_of_message() {
    clear_allow_empty_message();
    return true;
}

int MemoryStream::timeout(int seconds) {
    int old = timeout_;
    timeout_ = seconds;
    return old;
}

// The caller owns the copy, which reads on from the same position over its own bytes.
Stream* MemoryStream::clone() const {
    MemoryStream* copy = new MemoryStream(bytes_);
    copy->read_pos_ = read_pos_;
    copy->key_ = key_;
    copy->encrypt_ = encrypt_;
    copy->_coding = _coding;
    return copy;
}

char* MemoryStream::serialize() const { return strdup(""); }
