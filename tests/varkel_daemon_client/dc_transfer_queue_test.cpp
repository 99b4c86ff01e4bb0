// The transfer queue's contact text: what it limits, its text form, and
// the parse errors a request then reports instead of ending the process.
#include "varkel_daemon_client/dc_transfer_queue.h"

#include <gtest/gtest.h>

#include <string>

#include "varkel_utils/log/log_capture.h"

namespace {

// Parses contact texts, writes them back and passes broken ones to a queue client. A text is a
// list of key=value fields separated by semicolons, where limit names the directions that must ask
// for a slot and addr says whom to ask. A parse failure is kept in the contact object, and the
// queue built from it hands that same error to its callers.
class TransferQueueContactTest : public LoggedTest {};

TEST_F(TransferQueueContactTest, ParsesLimitsAndAddress) {
    struct Row {
        const char* text;
        bool uploads_unlimited;
        bool downloads_unlimited;
        const char* address;
    };
    // A direction is unlimited unless limit names it, so "limit=upload" leaves downloads free. The
    // third address contains an equals sign of its own, which must stay part of the value: only
    // the first one in a field separates key from value.
    const Row rows[] = {
        {"limit=upload;addr=<127.0.0.1:9>", false, true, "<127.0.0.1:9>"},
        {"limit=download;addr=<127.0.0.1:9>", true, false, "<127.0.0.1:9>"},
        {"limit=upload,download;addr=<1.2.3.4:5?x=y>", false, false, "<1.2.3.4:5?x=y>"},
        {"addr=<127.0.0.1:9>", true, true, "<127.0.0.1:9>"},
        {"", true, true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        TransferQueueContactInfo info(row.text);
        EXPECT_EQ(info.parseError(), "");
        EXPECT_EQ(info.uploadsUnlimited(), row.uploads_unlimited);
        EXPECT_EQ(info.downloadsUnlimited(), row.downloads_unlimited);
        EXPECT_STREQ(info.address(), row.address);
    }
}

TEST_F(TransferQueueContactTest, TextFormRoundTrips) {
    std::string text = "unchanged";
    // With both directions unlimited there is nothing to limit, so toText returns false and leaves
    // the caller's string alone, even though an address was given.
    EXPECT_FALSE(TransferQueueContactInfo("<127.0.0.1:9>", true, true).toText(text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_FALSE(TransferQueueContactInfo().toText(text));
    ASSERT_TRUE(TransferQueueContactInfo("<127.0.0.1:9>", false, false).toText(text));
    EXPECT_EQ(text, "limit=upload,download;addr=<127.0.0.1:9>");
    ASSERT_TRUE(TransferQueueContactInfo("<127.0.0.1:9>", true, false).toText(text));
    EXPECT_EQ(text, "limit=download;addr=<127.0.0.1:9>");
    TransferQueueContactInfo back(text.c_str());
    EXPECT_TRUE(back.uploadsUnlimited());
    EXPECT_FALSE(back.downloadsUnlimited());
    TransferQueueContactInfo copy;
    copy = back;
    EXPECT_STREQ(copy.address(), "<127.0.0.1:9>");
}

TEST_F(TransferQueueContactTest, MalformedTextFailsTheRequest) {
    struct Row {
        const char* text;
        const char* error;
    };
    // The error shows how far parsing got. In the second row limit was already consumed, so only
    // "addr" is quoted; in the third the first field is the broken one, so the whole text is.
    const Row rows[] = {
        {"limit=sideways;addr=<127.0.0.1:9>", "Unexpected value limit=sideways"},
        {"limit=upload;addr", "Invalid transfer queue contact info: addr"},
        {"limit;addr=<127.0.0.1:9>", "Invalid transfer queue contact info: limit;addr=<127.0.0.1:9>"},
        {"limit=upload;colour=blue", "unexpected TransferQueueContactInfo: colour"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        TransferQueueContactInfo info(row.text);
        EXPECT_EQ(info.parseError(), row.error);
        EXPECT_EQ(info.address(), nullptr);
        DCTransferQueue queue(info);
        // Nothing of a text that did not parse is trusted: both directions
        // ask, and the request reports why it cannot.
        std::string error;
        EXPECT_FALSE(queue.RequestTransferQueueSlot(true, 10, "out.dat", "1.0", "alice", 5, error));
        EXPECT_EQ(error, row.error);
        // Starts as true so that the poll has to clear it; a caller that waits while a slot is
        // pending would otherwise never stop.
        bool pending = true;
        EXPECT_FALSE(queue.pollForSlot(0, pending, error));
        EXPECT_FALSE(pending);
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(logged(row.error));
    }
}

}  // namespace
