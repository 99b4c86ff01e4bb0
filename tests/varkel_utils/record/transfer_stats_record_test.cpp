// Tests of the transfer statistics record: which attributes a record
// publishes under which values, with which types, and that publishing
// leaves the rest of the target record alone.
#include "varkel_utils/record/transfer_stats_record.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lodax/lodax.h"
#include "lodax/value.h"

namespace {

// Fills TransferStatsRecord objects, publishes them into a Lodax record and reads the result back
// by name and by type. attribute_names_of collects the whole set of names, so an extra attribute
// fails a comparison as surely as a missing one, while value_of fetches a single value for a typed
// check. The tests go from the six attributes of a fresh record to the counts and texts that are
// held back until set, then to the reset by Init and to publishing over a record that already has
// content.
std::set<std::string> attribute_names_of(const lodax::Lodax& record) {
    std::set<std::string> names;
    for (const auto& entry : record) names.insert(entry.first);
    return names;
}

// A missing name is recorded as a failure but does not stop the test: EXPECT_TRUE carries on and
// the default-constructed value is returned.
lodax::Value value_of(const lodax::Lodax& record, const char* name) {
    lodax::Value value;
    EXPECT_TRUE(record.EvalAttribute(name, value)) << name;
    return value;
}

TEST(TransferStatsRecord, FreshRecordPublishesTheSixAlwaysAttributesAsTyped) {
    TransferStatsRecord stats;
    lodax::Lodax record;
    stats.Publish(record);
    EXPECT_EQ(attribute_names_of(record),
              (std::set<std::string>{"ConnectionTimeSeconds", "TransferEndTime", "TransferFileBytes",
                                     "TransferStartTime", "TransferSuccess", "TransferTotalBytes"}));
    for (const char* real : {"ConnectionTimeSeconds", "TransferEndTime", "TransferStartTime"}) {
        // Starts at -1 so that an accessor which left it alone could not pass for the expected
        // 0.0.
        double out = -1;
        EXPECT_TRUE(value_of(record, real).IsRealValue(out)) << real;
        EXPECT_EQ(out, 0.0) << real;
    }
    for (const char* integer : {"TransferFileBytes", "TransferTotalBytes"}) {
        long long out = -1;
        EXPECT_TRUE(value_of(record, integer).IsIntegerValue(out)) << integer;
        EXPECT_EQ(out, 0) << integer;
    }
    // Starts at the opposite of the expected value, so the accessor must really write it.
    bool success = true;
    EXPECT_TRUE(value_of(record, "TransferSuccess").IsBooleanValue(success));
    EXPECT_FALSE(success);
}

// Both counts share the threshold "above zero" but are decided separately: code 0 with 3 tries
// publishes the tries alone, and code 404 with -1 tries publishes the code alone.
TEST(TransferStatsRecord, CountsArePublishedOnlyWhenPositive) {
    struct Case {
        long long return_code;
        long long tries;
        bool code_published;
        bool tries_published;
    } cases[] = {
        {-1, 0, false, false}, {0, 0, false, false}, {200, 1, true, true},
        {226, 21, true, true}, {0, 3, false, true},  {404, -1, true, false},
    };
    for (const Case& c : cases) {
        // Stats and record are made anew for each row, because Publish does not remove an
        // attribute it holds back and an earlier row's value would remain.
        TransferStatsRecord stats;
        stats.TransferReturnCode = c.return_code;
        stats.TransferTries = c.tries;
        lodax::Lodax record;
        stats.Publish(record);
        EXPECT_EQ(record.Lookup("TransferReturnCode") != nullptr, c.code_published) << c.return_code;
        EXPECT_EQ(record.Lookup("TransferTries") != nullptr, c.tries_published) << c.tries;
        long long out = 0;
        if (c.code_published) {
            EXPECT_TRUE(value_of(record, "TransferReturnCode").IsIntegerValue(out));
            EXPECT_EQ(out, c.return_code);
        }
        if (c.tries_published) {
            EXPECT_TRUE(value_of(record, "TransferTries").IsIntegerValue(out));
            EXPECT_EQ(out, c.tries);
        }
    }
}

TEST(TransferStatsRecord, TextsArePublishedOnlyWhenNotEmpty) {
    // Pointers to members let one loop set each text in turn. fields[i] and names[i] must keep the
    // same order, and the loop takes its bound from names.
    std::string TransferStatsRecord::*fields[] = {
        &TransferStatsRecord::HttpCacheHitOrMiss, &TransferStatsRecord::HttpCacheHost,
        &TransferStatsRecord::TransferError,      &TransferStatsRecord::TransferFileName,
        &TransferStatsRecord::TransferHostName,   &TransferStatsRecord::TransferLocalMachineName,
        &TransferStatsRecord::TransferProtocol,   &TransferStatsRecord::TransferType,
        &TransferStatsRecord::TransferUrl,
    };
    const char* names[] = {"HttpCacheHitOrMiss", "HttpCacheHost",    "TransferError",
                           "TransferFileName",   "TransferHostName", "TransferLocalMachineName",
                           "TransferProtocol",   "TransferType",     "TransferUrl"};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        TransferStatsRecord stats;
        lodax::Lodax record;
        stats.Publish(record);
        EXPECT_EQ(record.Lookup(names[i]), nullptr) << names[i];
        // The embedded quotes must come back exactly as set, without added escapes.
        stats.*fields[i] = "text with \"quotes\"";
        stats.Publish(record);
        std::string out;
        EXPECT_TRUE(value_of(record, names[i]).IsStringValue(out)) << names[i];
        EXPECT_EQ(out, "text with \"quotes\"") << names[i];
        // Six attributes from the first publish plus this text make 7; the second publish replaced
        // the six instead of adding to them.
        EXPECT_EQ(record.size(), 7u) << names[i];
    }
}

TEST(TransferStatsRecord, InitResetsNumbersAndKeepsTexts) {
    TransferStatsRecord stats;
    // Each number first gets a value different from its reset value, so a field that Init skipped
    // would show.
    stats.TransferSuccess = true;
    stats.ConnectionTimeSeconds = 1.5;
    stats.TransferStartTime = 10;
    stats.TransferEndTime = 11;
    stats.TransferFileBytes = 5;
    stats.TransferTotalBytes = 6;
    stats.TransferTries = 2;
    stats.TransferReturnCode = 200;
    stats.TransferUrl = "http://example.invalid/x";
    stats.Init();
    EXPECT_FALSE(stats.TransferSuccess);
    EXPECT_EQ(stats.ConnectionTimeSeconds, 0);
    EXPECT_EQ(stats.TransferStartTime, 0);
    EXPECT_EQ(stats.TransferEndTime, 0);
    EXPECT_EQ(stats.TransferFileBytes, 0);
    EXPECT_EQ(stats.TransferTotalBytes, 0);
    EXPECT_EQ(stats.TransferTries, 0);
    // The return code resets to -1 where the other numbers go to 0; neither -1 nor 0 tries would
    // be published.
    EXPECT_EQ(stats.TransferReturnCode, -1);
    EXPECT_EQ(stats.TransferUrl, "http://example.invalid/x");
}

TEST(TransferStatsRecord, PublishReplacesItsOwnAttributesAndKeepsOthers) {
    lodax::Lodax record;
    record.InsertLiteral("Unrelated", 7LL);
    // Planted as an integer, so the Boolean check below proves that the type is replaced along
    // with the value.
    record.InsertLiteral("TransferSuccess", 99LL);
    record.InsertLiteral("TransferTries", 5LL);
    TransferStatsRecord stats;
    stats.TransferSuccess = true;
    stats.Publish(record);
    long long unrelated = 0;
    EXPECT_TRUE(value_of(record, "Unrelated").IsIntegerValue(unrelated));
    EXPECT_EQ(unrelated, 7);
    bool success = false;
    EXPECT_TRUE(value_of(record, "TransferSuccess").IsBooleanValue(success));
    EXPECT_TRUE(success);
    // Not written at 0, so the old value stands.
    long long tries = 0;
    EXPECT_TRUE(value_of(record, "TransferTries").IsIntegerValue(tries));
    EXPECT_EQ(tries, 5);
}

TEST(TransferStatsRecord, ByteCountsBeyondThirtyTwoBitsAndWholeSecondTimes) {
    TransferStatsRecord stats;
    // This is 5368709123, above the unsigned 32-bit limit of 4294967295; cut to 32 bits it would
    // read 1073741827.
    stats.TransferFileBytes = 5LL * 1024 * 1024 * 1024 + 3;
    // 3221225472 fits 32 unsigned bits but not 32 signed ones, so it catches a signed narrowing.
    stats.TransferTotalBytes = 3LL * 1024 * 1024 * 1024;
    // A time without a fraction must still be published as a real, not as an integer.
    stats.TransferStartTime = 1700000000.0;
    lodax::Lodax record;
    stats.Publish(record);
    long long bytes = 0;
    EXPECT_TRUE(value_of(record, "TransferFileBytes").IsIntegerValue(bytes));
    EXPECT_EQ(bytes, 5LL * 1024 * 1024 * 1024 + 3);
    EXPECT_TRUE(value_of(record, "TransferTotalBytes").IsIntegerValue(bytes));
    EXPECT_EQ(bytes, 3LL * 1024 * 1024 * 1024);
    double start = 0;
    EXPECT_TRUE(value_of(record, "TransferStartTime").IsRealValue(start));
    EXPECT_EQ(start, 1700000000.0);
}

}  // namespace
