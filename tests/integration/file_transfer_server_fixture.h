// The fixture of the file-transfer tests against the test daemon's
// file-transfer server run as a child process: a framework like a daemon's
// in this process, the server started with its settings (its transfer key
// and address read from its contact file), and a key-carrying client record.
#ifndef TESTS_INTEGRATION_FILE_TRANSFER_SERVER_FIXTURE_H
#define TESTS_INTEGRATION_FILE_TRANSFER_SERVER_FIXTURE_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_daemon_process.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/timer_manager.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/transfer/file_transfer.h"

inline int file_transfer_test_no_reaper(Service*, int, int) { return 0; }

class FileTransferServerTest : public TestDaemonTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY D_FULLDEBUG D_COMMAND"; }
    void SetUp() override {
        TestDaemonTest::SetUp();
        claim_to_be("alice");
        FileTransfer::resetProcessState();
        new_framework();
        mkdir(path("client").c_str(), 0700);
        mkdir(path("server").c_str(), 0700);
    }
    void TearDown() override {
        dc_.reset();
        TimerManager::ResetInstanceForTests();
        FileTransfer::resetProcessState();
        TestDaemonTest::TearDown();
    }
    // A framework like a daemon's: reaper 1 is its own default one.
    void new_framework() {
        dc_ = std::make_unique<DaemonCore>();
        dc_->Register_Reaper("default reaper", file_transfer_test_no_reaper, "no_reaper");
    }
    // Starts the server; its key and address land in key_ and address_.
    std::unique_ptr<TestDaemon> server_with(std::vector<std::string> settings, const char* profile = "claimtobe") {
        // The caller's settings come last: a later one wins.
        settings.insert(settings.begin(), {std::string("TEST_DAEMON_PROFILE=") + profile, "TEST_FILE_TRANSFER=true",
                                           std::string("TEST_FILE_TRANSFER_SCRIPTED=") + (scripted_ ? "true" : "false"),
                                           "TEST_FILE_TRANSFER_IWD=" + path("server"),
                                           "TEST_FILE_TRANSFER_CONTACT_FILE=" + path("contact"), "ALLOW_WRITE=*"});
        unlink(path("contact").c_str());
        unlink(path("d/address").c_str());
        auto daemon = start_daemon(settings);
        // The contact file, not the log: an earlier server of the test
        // wrote to the same log.
        std::string contact;
        for (int i = 0; i < 6000 && std::count(contact.begin(), contact.end(), '\n') < 2; ++i) {
            contact = read_text(path("contact"));
            if (std::count(contact.begin(), contact.end(), '\n') < 2) usleep(10000);
        }
        EXPECT_TRUE(daemon->logs("file-transfer: serving at")) << daemon->log();
        const size_t eol = contact.find('\n');
        key_ = contact.substr(0, eol);
        address_ = eol == std::string::npos ? "" : contact.substr(eol + 1, contact.find('\n', eol + 1) - eol - 1);
        return daemon;
    }
    compat_lodax::Lodax client_job(const std::string& key) {
        compat_lodax::Lodax job;
        job.AssignValue("ClusterId", 1);
        job.AssignValue("ProcId", 0);
        job.AssignValue("Iwd", path("client").c_str());
        job.AssignValue("TransferOutput", "out");
        job.AssignValue("TransferKey", key.c_str());
        job.AssignValue("TransferSocket", address_.c_str());
        return job;
    }
    std::string shown_key() const { return key_.substr(0, 4) + "\u2026"; }
    std::unique_ptr<DaemonCore> dc_;
    // The server runs the scripted engine (else the real protocol).
    bool scripted_ = true;
    std::string key_;
    std::string address_;
};

#endif
