// Tests of the field lists events describe their record forms with: every
// kind of field goes into a real record and comes back as it was, the
// rules that leave a field out, what a record without a field leaves in
// the member, and a failed insert.  Last, a disagreement planted in a
// record form written by hand, which the read-back check catches and a
// field list cannot have.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/eventlog/internal/record_fields.h"
#include "varkel_utils/eventlog/internal/resource_usage.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"

namespace record_fields_test {

using compat_lodax::Lodax;
using eventlog_detail::EventText;
using eventlog_detail::RecordField;
using eventlog_detail::RecordFields;
using eventlog_detail::Written;

namespace {

// One member of every kind a field can point at.
struct Sample {
    EventText text;
    char chars[8] = {};
    int32_t narrow = -1;
    int64_t wide = -1;
    float real = 0;
    bool flag = false;
    ResourceUsage usage;

    RecordFields fields() {
        return {
            RecordField::text("Text", text),       RecordField::chars("Chars", chars, sizeof chars, Written::kAlways),
            RecordField::number("Narrow", narrow), RecordField::number("Wide", wide),
            RecordField::real("Real", real),       RecordField::flag("Flag", flag),
            RecordField::usage("Usage", usage),    RecordField::derived("Derived", "from the others"),
        };
    }
};

bool has(const Lodax& record, const char* name) { return record.LookupLocal(name) != nullptr; }

TEST(RecordFields, EachKindGoesInAndComesBackAsWritten) {
    Sample written;
    written.text.set("a text");
    strcpy(written.chars, "seven!!");
    written.narrow = 42;
    written.wide = int64_t{1} << 40;
    written.real = 2.5F;
    written.flag = true;
    written.usage.userSeconds = 3661;
    written.usage.systemSeconds = 12;
    Lodax record;
    ASSERT_TRUE(written.fields().assignAll(record));

    bool flag = false;
    EXPECT_TRUE(record.LookupBoolValue("Flag", flag));
    std::string derived;
    EXPECT_TRUE(record.LookupString("Derived", derived));
    EXPECT_EQ(derived, "from the others");

    Sample read;
    read.fields().lookupAll(record);
    EXPECT_STREQ(read.text.get(), "a text");
    EXPECT_STREQ(read.chars, "seven!!");
    EXPECT_EQ(read.narrow, 42);
    EXPECT_EQ(read.wide, int64_t{1} << 40);
    EXPECT_EQ(read.real, 2.5F);
    EXPECT_TRUE(read.flag);
    EXPECT_EQ(read.usage.userSeconds, 3661);
    EXPECT_EQ(read.usage.systemSeconds, 12);
}

TEST(RecordFields, RulesLeaveOutWhatIsUnset) {
    EventText none;
    EventText empty;
    empty.set("");
    EventText full;
    full.set("x");
    char no_chars[4] = {};
    int32_t negative = -1;
    int32_t zero = 0;
    int64_t wide_negative = -1;
    struct Case {
        const char* what;
        RecordField field;
        bool goes_in;
    } cases[] = {
        {"none, when set", RecordField::text("A", none, Written::kWhenSet), false},
        {"empty, when set", RecordField::text("A", empty, Written::kWhenSet), true},
        {"empty, when not empty", RecordField::text("A", empty, Written::kWhenNotEmpty), false},
        {"full, when not empty", RecordField::text("A", full, Written::kWhenNotEmpty), true},
        {"empty characters", RecordField::chars("A", no_chars, sizeof no_chars, Written::kWhenNotEmpty), false},
        {"-1, when not negative", RecordField::number("A", negative, Written::kWhenNotNegative), false},
        {"0, when not negative", RecordField::number("A", zero, Written::kWhenNotNegative), true},
        {"wide -1, when not negative", RecordField::number("A", wide_negative, Written::kWhenNotNegative), false},
        {"-1, always", RecordField::number("A", negative), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lodax record;
        ASSERT_TRUE(c.field.assign(record));
        EXPECT_EQ(has(record, "A"), c.goes_in);
    }
}

TEST(RecordFields, AMissingAttributeKeepsTheMemberOrTakesTheFallback) {
    const Lodax empty;
    int32_t kept = 7;
    int32_t fallen_back = 7;
    EventText kept_text;
    kept_text.set("old");
    EventText cleared_text;
    cleared_text.set("old");
    RecordFields{
        RecordField::number("A", kept),
        RecordField::number("B", fallen_back).orElse(-1),
        RecordField::text("C", kept_text),
        RecordField::text("D", cleared_text).orElse(0),
    }
        .lookupAll(empty);
    EXPECT_EQ(kept, 7);
    EXPECT_EQ(fallen_back, -1);
    EXPECT_STREQ(kept_text.get(), "old");
    EXPECT_FALSE(cleared_text.isSet());
}

TEST(RecordFields, OnlyNumbersInTheRangeAreRead) {
    for (int value : {-1, 0, 1, 2}) {
        SCOPED_TRACE(value);
        Lodax record;
        ASSERT_TRUE(record.AssignValue("Type", value));
        int32_t type = 9;
        RecordField::number("Type", type).within(0, 1).lookup(record);
        EXPECT_EQ(type, value == 0 || value == 1 ? value : 9);
    }
}

// An attribute with no name cannot go in.
TEST(RecordFields, AFailedInsertStopsTheListUnlessFailuresAreLeftOut) {
    int32_t first = 1;
    int32_t refused = 2;
    int32_t last = 3;
    auto list = [&] {
        return std::vector<RecordField>{RecordField::number("First", first), RecordField::number(nullptr, refused),
                                        RecordField::number("Last", last)};
    };
    Lodax stopped;
    RecordFields strict;
    for (const RecordField& f : list()) strict.add({f});
    EXPECT_FALSE(strict.assignAll(stopped));
    EXPECT_FALSE(has(stopped, "Last"));

    Lodax partial;
    RecordFields lenient = RecordFields::leavingOutFailures({});
    for (const RecordField& f : list()) lenient.add({f});
    EXPECT_TRUE(lenient.assignAll(partial));
    EXPECT_TRUE(has(partial, "First"));
    EXPECT_TRUE(has(partial, "Last"));
}

// A record form written by hand names each attribute twice, once to write
// and once to read; the two can drift apart.  One from a field list names
// it once.
class PlantedEvent : public ULogEvent {
public:
    explicit PlantedEvent(bool by_hand) : by_hand_(by_hand) { eventNumber = ULOG_GENERIC; }
    int readEvent(FILE*, bool&) override { return 0; }
    bool formatBody(std::string& out) override {
        out += "planted\n";
        return true;
    }
    Lodax* toLodax(bool utc) override {
        std::unique_ptr<Lodax> record(ULogEvent::toLodax(utc));
        if (by_hand_ && record && !record->AssignValue("Figure", figure)) return nullptr;
        return record.release();
    }
    void initFromLodax(const Lodax* record) override {
        ULogEvent::initFromLodax(record);
        if (by_hand_ && record != nullptr) record->LookupIntValue("Figur", figure);
    }

    int32_t figure = -1;

private:
    eventlog_detail::RecordFields recordFields() override {
        if (by_hand_) return {};
        return {RecordField::number("Figure", figure)};
    }

    bool by_hand_;
};

// The read-back check of the golden records: the event read from its own
// record writes the same record again.
bool reads_back(bool by_hand) {
    PlantedEvent written(by_hand);
    written.eventTime = 0;
    written.figure = 5;
    std::unique_ptr<Lodax> record(written.toLodax(true));
    if (!record) return false;
    PlantedEvent read(by_hand);
    read.initFromLodax(record.get());
    return read.figure == written.figure;
}

TEST(RecordFields, ThePlantedDisagreementFailsTheReadBackAndAListCannotHaveIt) {
    EXPECT_FALSE(reads_back(true));
    EXPECT_TRUE(reads_back(false));
}

}  // namespace

}  // namespace record_fields_test
