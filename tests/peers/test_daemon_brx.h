// The test daemon's connection-broker roles.
//
// TEST_DAEMON_BROKER=true runs a broker (BRXServer) in the daemon;
// TEST_DAEMON_BROKER=hostile answers BRX_REGISTER as a broker gone wrong
// would: a reply without BRXID first, then a reply followed by a forwarded
// request that lacks MyAddress, ClaimId and RequestID.  BRX_ADDRESS (read by
// the framework) makes the daemon a target that registers with a broker.
//
// TEST_BRX_RELAY (READ): reads a contact string, sends DC_NOP to it through
// the framework's loop (non-blocking, so a contact with broker contacts is
// followed with a non-blocking reverse connection) and answers 1 when it
// was delivered, else 0.
#ifndef TESTS_PEERS_TEST_DAEMON_BRX_H
#define TESTS_PEERS_TEST_DAEMON_BRX_H

constexpr int TEST_BRX_RELAY = 71101;

// Registers the relay and starts the broker role the settings ask for.
void test_daemon_brx_init();

#endif
