// A party on the path between client and daemon that works on whole
// packets and messages (for RecordingProxy::set_tamper): it splices the
// messages another connection sent after its proof into this one, swaps two
// messages, repeats one, leaves out a message's last packet, or rewrites a
// text in the client's request or the daemon's reply.
//
// The client's stream of a resumed connection is its request (plain
// packets, 5-byte headers), its proof (packets under the digest, 21-byte
// headers), and then the command's messages, which the attacks touch from
// the first on (message 2).  A rewrite touches only the first message of its
// side (texts of the same length, so the framing stays true); what follows
// it passes as it comes.  Only the victim connection is attacked; the
// source connection's client messages are kept for a later splice.
#ifndef TESTS_INTEGRATION_PATH_ATTACKER_H
#define TESTS_INTEGRATION_PATH_ATTACKER_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "integration/recording_proxy.h"

enum class PathAttack { kSplice, kReorder, kDuplicate, kDropLastPacket, kRewriteRequest, kRewriteReply };

class PathAttacker : public RecordingProxy::Tamper {
public:
    // `source`: the connection whose command messages a splice sends.
    PathAttacker(PathAttack attack, size_t victim, size_t source = 0)
        : attack_(attack), victim_(victim), source_(source) {}
    void rewrite(const std::string& from, const std::string& to) {
        from_ = from;
        to_ = to;
    }
    // Whether the attack was made (the victim's stream reached its point).
    bool made() const { return made_; }

    std::string from_client(size_t connection, const std::string& bytes) override {
        // Other connections (a new session's handshake among them) pass as
        // they come.
        if (connection != victim_ && connection != source_) return bytes;
        const bool whole_stream = attack_ != PathAttack::kRewriteRequest && attack_ != PathAttack::kRewriteReply;
        return pass(clients_[connection], bytes, whole_stream, [&](int index, std::vector<std::string>& packets) {
            return client_message(connection, index, packets);
        });
    }
    std::string from_server(size_t connection, const std::string& bytes) override {
        if (attack_ != PathAttack::kRewriteReply || connection != victim_) return bytes;
        return pass(servers_[connection], bytes, false, [&](int index, std::vector<std::string>& packets) {
            return index == 0 ? rewritten(joined(packets)) : joined(packets);
        });
    }

private:
    static constexpr size_t kPlainHeader = 5;
    static constexpr size_t kDigestHeader = 21;

    // One side's bytes on their way: packets gathered into messages.
    struct Side {
        std::string pending;
        std::vector<std::string> packets;
        int index = 0;
        bool raw = false;
    };

    static std::string joined(const std::vector<std::string>& packets) {
        std::string out;
        for (const std::string& packet : packets) out += packet;
        return out;
    }

    // Cuts the side's bytes into packets; each whole message goes through
    // `message`.  After the first message, a side not followed to its end
    // passes its bytes as they come.
    template <typename OnMessage>
    static std::string pass(Side& side, const std::string& bytes, bool whole_stream, OnMessage message) {
        side.pending += bytes;
        std::string out;
        while (!side.raw) {
            const size_t header = side.index == 0 ? kPlainHeader : kDigestHeader;
            if (side.pending.size() < header) break;
            const auto* head = reinterpret_cast<const unsigned char*>(side.pending.data());
            const size_t length = (size_t(head[1]) << 24) | (size_t(head[2]) << 16) | (size_t(head[3]) << 8) | head[4];
            if (side.pending.size() < header + length) break;
            const bool last = head[0] != 0;
            side.packets.push_back(side.pending.substr(0, header + length));
            side.pending.erase(0, header + length);
            if (!last) continue;
            out += message(side.index++, side.packets);
            side.packets.clear();
            side.raw = !whole_stream;
        }
        if (side.raw) {
            out += side.pending;
            side.pending.clear();
        }
        return out;
    }

    std::string rewritten(std::string message) {
        const size_t at = message.find(from_);
        if (!from_.empty() && from_.size() == to_.size() && at != std::string::npos) {
            message.replace(at, from_.size(), to_);
            made_ = true;
        }
        return message;
    }

    std::string client_message(size_t connection, int index, std::vector<std::string>& packets) {
        recorded_[connection].push_back(joined(packets));
        if (connection != victim_) return joined(packets);
        if (attack_ == PathAttack::kRewriteRequest) return index == 0 ? rewritten(joined(packets)) : joined(packets);
        if (index < 2) return joined(packets);
        switch (attack_) {
            case PathAttack::kSplice: return spliced();
            case PathAttack::kReorder:
                if (index == 2) {
                    held_ = joined(packets);
                    return std::string();
                }
                if (index == 3) {
                    made_ = true;
                    return joined(packets) + held_;
                }
                break;
            case PathAttack::kDuplicate:
                if (index == 2) {
                    made_ = true;
                    return joined(packets) + joined(packets);
                }
                break;
            case PathAttack::kDropLastPacket:
                if (index == 2 && packets.size() > 1) {
                    made_ = true;
                    packets.pop_back();
                }
                break;
            default: break;
        }
        return joined(packets);
    }

    // The source connection's command messages in place of the victim's own.
    std::string spliced() {
        if (made_) return std::string();
        made_ = true;
        std::string out;
        const std::vector<std::string>& source = recorded_[source_];
        for (size_t i = 2; i < source.size(); ++i) out += source[i];
        return out;
    }

    PathAttack attack_;
    size_t victim_;
    size_t source_;
    std::string from_;
    std::string to_;
    std::atomic<bool> made_{false};
    std::string held_;
    std::map<size_t, Side> clients_;
    std::map<size_t, Side> servers_;
    std::map<size_t, std::vector<std::string>> recorded_;
};

#endif
