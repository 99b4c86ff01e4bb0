// The framework's collector list: each list stamps a record's updates with
// its sequence number, and a list made on reconfiguration carries on the
// numbers of the one it replaces.
#include <gtest/gtest.h>

#include <memory>

#include "varkel_daemon_client/dc_collector.h"
#include "varkel_daemon_core.v6/framework_services.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"
#include "varkel_utils/query/internal/collector_list_service.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

class CollectorListServiceTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        saved_ = framework_services();
        // A collector without a port: updates fail after their stamps,
        // before any connection.
        param_table_set("COLLECTOR_HOST", "<127.0.0.1:0>");
    }
    void TearDown() override {
        param_table_set("COLLECTOR_HOST", nullptr);
        set_framework_services(saved_);
        LoggedTest::TearDown();
    }
    FrameworkServices saved_;
};

long long sequence_sent(CollectorListHandle& list, compat_lodax::Lodax& record) {
    EXPECT_EQ(list.updateAll(0, &record, nullptr, false), 0);
    long long sequence = -1;
    record.LookupIntValue("UpdateSequenceNumber", sequence);
    return sequence;
}

TEST_F(CollectorListServiceTest, ReplacementListCarriesOnTheSequence) {
    install_collector_list_service();
    ASSERT_TRUE(framework_services().make_collector_list);
    compat_lodax::Lodax record;
    record.AssignValue("Name", "n@host.example");
    record.AssignValue("MyType", "Machine");
    std::unique_ptr<CollectorListHandle> first = framework_services().make_collector_list();
    EXPECT_EQ(sequence_sent(*first, record), 0);
    EXPECT_EQ(sequence_sent(*first, record), 1);
    std::unique_ptr<CollectorListHandle> second = framework_services().make_collector_list();
    second->adoptSequenceState(*first);
    first.reset();
    EXPECT_EQ(sequence_sent(*second, record), 2);
    // A list that adopts nothing starts afresh.
    std::unique_ptr<CollectorListHandle> fresh = framework_services().make_collector_list();
    EXPECT_EQ(sequence_sent(*fresh, record), 0);
}

}  // namespace
