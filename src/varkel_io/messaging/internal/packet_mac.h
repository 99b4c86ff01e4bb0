// PacketMac: the digest of one direction of a TCP message stream.  Each
// packet's 16-byte code is HMAC-SHA-256, cut to 16 bytes, over the packet's
// sequence number in its direction (64 bits, big-endian, from 0 when the
// digest was switched on), its 5-byte header (end flag and length) and its
// payload, keyed with a key of that direction derived from the connection's
// digest key.  A packet moved to another connection, to another place in
// its stream, to the other direction, repeated, or with its end flag
// changed, fails; so does the next packet after one left out.
//
// Invariants: the two directions' keys differ (a stream's own packets
// reflected back to it fail); a PacketMac that could not be keyed signs
// and verifies nothing (usable() is false).
#ifndef VARKEL_IO_MESSAGING_PACKET_MAC_H
#define VARKEL_IO_MESSAGING_PACKET_MAC_H

#include <cstdint>

#include "varkel_io/messaging/cipher_key.h"

struct evp_mac_ctx_st;

class PacketMac {
public:
    static constexpr int kCodeSize = 16;
    static constexpr int kHeaderSize = 5;

    // `from_client`: the direction from the end that started the command to
    // the end that serves it.
    PacketMac(const CipherKey& connection_key, bool from_client);
    ~PacketMac();
    PacketMac(const PacketMac&) = delete;
    PacketMac& operator=(const PacketMac&) = delete;

    bool usable() const { return context_ != nullptr; }
    // The code of the packet into `code`; false when none could be made.
    bool sign(uint64_t sequence, const unsigned char* header, const unsigned char* payload, int length,
              unsigned char* code);
    bool verify(uint64_t sequence, const unsigned char* header, const unsigned char* payload, int length,
                const unsigned char* code);

private:
    evp_mac_ctx_st* context_ = nullptr;
};

#endif
