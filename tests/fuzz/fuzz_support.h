// What every fuzz target gets from fuzz_support.cpp, which is linked into
// each: the debug log configured before the first input, a temporary
// directory of the process's own for targets that need files, and loopback
// connections made cheaply enough to make one an input.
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

#endif
