// MemoryStream: a Stream over a byte vector, for coding values into memory
// and reading them back (tests, fuzzing, building a message before it is
// sent).  An optional key byte stands in for a session cipher: with
// encryption on, bytes are XOR-ed with it on their way in and out, which is
// enough to show which bytes a real cipher would see.
//
// Invariants: reads consume from `read_pos`, never past the end of the
// bytes; the pointer given by read_in_place stays valid until the bytes are
// changed.
#ifndef VARKEL_UTILS_MESSAGING_MEMORY_STREAM_H
#define VARKEL_UTILS_MESSAGING_MEMORY_STREAM_H

#include <cstddef>
#include <vector>

#include "varkel_io/messaging/stream.h"

class MemoryStream : public Stream {
public:
    MemoryStream() = default;
    explicit MemoryStream(std::vector<unsigned char> incoming);

    // Installs a key (0 removes it).
    void set_test_key(unsigned char key) { key_ = key; }

    const std::vector<unsigned char>& bytes() const { return bytes_; }
    // Replaces the content and rewinds the reader.
    void set_bytes(std::vector<unsigned char> bytes);
    size_t read_pos() const { return read_pos_; }

    int write_bytes(const void* data, int count) override;
    int get_bytes(void* destination, int count) override;
    int read_in_place(char*& pointer, char delimiter) override;
    bool peek_byte(char& byte) override;
    bool end_of_message() override;
    bool at_end_of_message() override { return read_pos_ >= bytes_.size(); }
    int timeout(int seconds) override;
    int bytes_available_to_read() override { return static_cast<int>(bytes_.size() - read_pos_); }
    const char* my_ip_str() override { return "memory"; }
    const char* peer_ip_text() override { return "memory"; }
    bool peer_on_this_host() override { return true; }
    const char* peer_text_default() override { return nullptr; }
    StreamType type() const override { return reli_sock; }
    Stream* clone() const override;
    bool has_crypto_key() const override { return key_ != 0; }
    char* serialize() const override;
    const char* restore_from_text(const char* text) override { return text; }

private:
    std::vector<unsigned char> bytes_;
    size_t read_pos_ = 0;
    unsigned char key_ = 0;
    int timeout_ = 0;
};

#endif
