// Accepted connections not yet admitted to their command handler (their
// first message still arriving, or their handshake under way), oldest
// first, with each one's peer address.  Such a connection holds a
// descriptor and costs its peer nothing, so the daemon bounds them: one
// peer address holds at most SEC_TCP_IDLE_CONNECTIONS_PER_PEER of them (its
// oldest is closed when it opens one more), and when the daemon runs out of
// descriptors the oldest of all is closed first to make room.
//
// Invariants: used on the thread that holds the daemon's lock; a waiter
// ends its record before it goes; a record's drop runs at most once, after
// the record is gone, and never for the waiter that is recording itself.
#ifndef VARKEL_DAEMON_CORE_FIRST_MESSAGE_WAITS_H
#define VARKEL_DAEMON_CORE_FIRST_MESSAGE_WAITS_H

#include <cstddef>
#include <functional>
#include <string>

constexpr int kDefaultIdleConnectionsPerPeer = 100;

// Records the waiter (once; a waiter already recorded keeps its place) and
// enforces the per-peer bound.  drop(why) closes the waiter's connection.
void first_message_wait_begin(const void* waiter, const std::string& peer_address,
                              std::function<void(const char* why)> drop);
// Forgets the waiter; nothing when it is not recorded.
void first_message_wait_end(const void* waiter);
// Closes the connection that has waited longest; false when none waits.
bool close_oldest_first_message_wait(const char* why);
size_t first_message_wait_count();

#endif
