// The test daemon: a daemon of the framework with scripted commands, for
// loopback tests of clients that need a real daemon peer.  Its set-up is one
// function, so a daemon main can call it in place of a daemon's own.
//
// Commands (numbers private to the tests):
//   TEST_ECHO_RECORD (READ): reads a record and sends it back;
//   TEST_PAYLOAD_WAIT (READ, waits up to 5 s for its payload): reads an int,
//     answers it plus one;
//   TEST_MAPPED_USER (WRITE, needs a mapped user): answers the peer's user;
//   TEST_STORE_VALUES (READ): reads "Name=value" texts, one a message, until
//     an empty one, logs "test daemon: stored Name=value" for each and
//     answers how many it stored;
//   TEST_CONFIG_ONLY (CONFIG): answers 1 (with no CONFIG list, no one gets in);
//   TEST_DAEMON_ONLY (DAEMON): answers 1;
//   DC_NOP (ALLOW): nothing;
// and an unregistered-command handler that answers the command's number.
// With TEST_DAEMON_SIGNAL_FILE set, TEST_SIGNAL's handler appends
// "signal N" to that file; with TEST_DAEMON_IGNORE_SIGTERM true, the
// program's graceful shutdown does nothing; with TEST_DAEMON_KEEP_ALIVE
// false, a child sends its parent no keep-alives (for parents without a
// command port); TEST_DAEMON_POOL_PASSWORD stores the pool password in the
// protected store of VARKEL_PLATFORM_DIR before any command is served;
// TEST_DAEMON_VERSION ("M.m.s") is the version its new sessions announce in
// place of the build's (a peer of another version).
//
// Settings: TEST_DAEMON_PROFILE picks a security profile (open, claimtobe,
// encrypted, password, ntsspi; see test_daemon.cpp); any NAME=VALUE given
// to test_daemon_settings is kept as it stands.  TOOL_DEBUG, the categories
// of the log TEST_DAEMON_LOG names, stands for TEST_DAEMON_DEBUG when that is
// not given.
#ifndef TESTS_PEERS_TEST_DAEMON_H
#define TESTS_PEERS_TEST_DAEMON_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "varkel_utils/tables/command_numbers.h"

constexpr int TEST_ECHO_RECORD = 71001;
constexpr int TEST_PAYLOAD_WAIT = 71002;
constexpr int TEST_MAPPED_USER = 71003;
constexpr int TEST_CONFIG_ONLY = 71004;
constexpr int TEST_DAEMON_ONLY = 71005;
constexpr int TEST_SIGNAL = 10;
constexpr int TEST_ECHO_STRING = 71006;
// Seconds an echo waits, off the loop, for the text it sends back.
constexpr int kEchoPayloadWait = 20;
constexpr int TEST_ECHO_STRING_THRICE = 71007;
constexpr int TEST_STORE_VALUES = 71008;

// The settings the daemon runs with: the profile's, then each NAME=VALUE in
// order (a later one wins); false (with a message) for an unknown profile
// or a malformed pair.
bool test_daemon_settings(const std::vector<std::string>& settings,
                          std::vector<std::pair<std::string, std::string>>& out, std::string& error);
// Registers the scripted commands with the running framework.
void test_daemon_init();
// The record commands and the daemon record file (test_daemon_replies.cpp).
class DaemonCore;
void test_daemon_replies_init(DaemonCore& dc);
// The collector role (test_daemon_collector.cpp): queries on with
// TEST_COLLECTOR_RECORDS, updates with TEST_COLLECTOR_UPDATES.
constexpr int TEST_COLLECTOR_COUNTS = 71041;
void test_daemon_collector_init(DaemonCore& dc);
// The job-queue management role (test_daemon_qmgmt.cpp): 1111 and 1112
// over the daemon's one job store.
void test_daemon_qmgmt_init(DaemonCore& dc);
class TestJobStore;
TestJobStore& test_daemon_job_store();
// The job-queue query role (test_daemon_jobquery.cpp): 516 and 519 over the
// TEST_JOBQUEUE_RECORDS file or else the job store, and the history query
// 515 over the TEST_HISTORY_RECORDS file or else the same records.
void test_daemon_jobquery_init(DaemonCore& dc);
// The job-queue daemon's one-shot and sandbox commands
// (test_daemon_tovrin.cpp) and its transfer-queue manager, 507
// (test_daemon_transfer_queue.cpp).
void test_daemon_tovrin_init(DaemonCore& dc);
void test_daemon_transfer_queue_init(DaemonCore& dc);
// The execute-machine role (test_daemon_malvek.cpp), on with TEST_MALVEK.
void test_daemon_malvek_init(DaemonCore& dc);
// The master role (test_daemon_master.cpp), on with TEST_MASTER.
void test_daemon_master_init(DaemonCore& dc);
// The scripted configuration commands (test_daemon_config_script.cpp), on
// with TEST_CONFIG_SCRIPT.
void test_daemon_config_script_init(DaemonCore& dc);
// The negotiator role (test_daemon_negotiator.cpp), on with TEST_NEGOTIATOR.
void test_daemon_negotiator_init(DaemonCore& dc);
// The job-queue daemon's negotiation (test_daemon_negotiate.cpp), on with
// TEST_NEGOTIATE_REQUESTS.
void test_daemon_negotiate_init(DaemonCore& dc);
// The file-transfer server (test_daemon_file_transfer.cpp), on with
// TEST_FILE_TRANSFER.
void test_daemon_file_transfer_init(DaemonCore& dc);
namespace compat_lodax {
class Lodax;
}
// The record cut down to the names of a query's projection (separated by
// any of `separators`); the whole record for an empty projection.
std::unique_ptr<compat_lodax::Lodax> test_daemon_projected(compat_lodax::Lodax& record, const std::string& projection,
                                                           const char* separators);
// The record's long form (private attributes too) on one line, the
// attributes separated by ';', for the roles' log lines.
std::string test_daemon_record_line(const compat_lodax::Lodax& record);
// Logs a record command's request when the execute-machine role is on.
void test_daemon_malvek_note_request(int command, const compat_lodax::Lodax& request);

#endif
