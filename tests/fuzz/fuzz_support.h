// What every fuzz target gets from fuzz_support.cpp, which is linked into
// each: the debug log configured before the first input, a temporary
// directory of the process's own for targets that need files, and loopback
// connections made cheaply enough to make one an input, or kept from one
// input to the next.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H
#define TESTS_FUZZ_FUZZ_SUPPORT_H

#include <string>

// The process's temporary directory, made on first use and removed with
// everything in it when the process exits.
const std::string& fuzz_temp_dir();

class ReliSock;

// A loopback connection between two fresh streams, connected as a
// connect and an accept leave them: `client` connects to a listening
// socket the process keeps (made on first use), and `server` is what that
// socket accepts.  Before each pair the listener is checked (still
// listening on its port) and emptied of anything waiting; the accepted
// end must be `client`'s peer.  Any failure closes both streams and tries
// again on a new listener, twice; false (after saying why on standard
// error) only when three listeners in a row failed.
bool fuzz_loopback_pair(ReliSock& client, ReliSock& server);

// A pair in an input's use, as fuzz_take_pair gave it.
struct FuzzKeptPair;

// A loopback pair as fuzz_loopback_pair makes one, taken when it can be
// from the pairs earlier inputs gave back: a kept pair is used only while
// it still is as made (both ends the same sockets, connected to each other,
// nothing waiting or in flight either way, no error or shut-down half,
// the same options) and is made blocking again; a pair that is not is
// closed.  The server stream gets a duplicate of its end, so that closing
// the stream (its owner may) leaves the connection for the next input; the
// client stream gets the end itself, so closing it closes the connection.
// Null (after saying why) when no pair could be made.
FuzzKeptPair* fuzz_take_pair(ReliSock& client, ReliSock& server);

// Ends an input's use of a pair.  The server stream must be closed by now;
// the client stream's end is taken back from it (left virgin) when it is
// still open, and the pair kept for a later input, up to a few pairs;
// otherwise both ends are closed.
void fuzz_give_back_pair(ReliSock& client, FuzzKeptPair* pair);

#endif
