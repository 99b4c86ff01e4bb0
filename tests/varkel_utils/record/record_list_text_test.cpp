// Tests of record lists as text: the exact framing of each form, records
// that produce no text, the writer's choice of form, and records written
// by the list writer in each form and read back by the file reader in
// automatic mode.
#include "varkel_utils/record/record_list_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lodax/attr_name_set.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_file_parse.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/record/record_fixtures.h"

namespace {

using record_test::file_with;
using record_test::record_of;

// Sends records through the list writer and checks the text, then reads such text back with the
// file reader. The writer keeps state between calls: the first record that yields text also brings
// the list's opening, later ones bring a separator, and closeList adds the closing part. Form
// numbers 0 to 3 stand for long, XML, JSON and native, and the reader reports the same numbers
// after detection. Round trips compare expression texts by name, and expected records lose their
// private attributes wherever the writer leaves them out.
std::string write_list(int format, const std::vector<const lodax::Lodax*>& records, bool hash_order,
                       bool always_xml = false) {
    AdListWriter writer(format);
    std::string out;
    for (const lodax::Lodax* r : records) writer.addAd(*r, out, nullptr, hash_order);
    writer.closeList(out, always_xml);
    return out;
}

// Same names with the same expression texts.  Compared as text: a record
// read through the record layer may hold its values in cache envelopes,
// which are not structurally equal to the parsed trees they stand for.
std::map<std::string, std::string, lodax::NoCaseLess> attribute_texts(const lodax::Lodax& record) {
    // The order ignores case, so two records with different internal orders give the same
    // sequence. Comparing two maps still uses plain string equality, so a name that came back with
    // other capitals would count as a difference.
    std::map<std::string, std::string, lodax::NoCaseLess> texts;
    for (const auto& entry : record) {
        std::string text;
        texts[entry.first] = expr_to_text(entry.second, text);
    }
    return texts;
}

bool same_records(const lodax::Lodax& a, const lodax::Lodax& b) { return attribute_texts(a) == attribute_texts(b); }

// The records of the table: every kind of text a value can hold, nested
// records and lists, and private attributes among ordinary ones.
const struct {
    const char* what;
    const char* text;
    bool long_form_carries;  // the long form has no escape for a line end
} kRecords[] = {
    {"quotes", "[ Q = \"say \\\"hi\\\" twice\"; N = 1 ]", true},
    {"backslashes", "[ B = \"C:\\\\dir\\\\file\"; Mid = \"a\\\\b c\" ]", true},
    {"line end", "[ NL = \"first\\nsecond\"; T = true ]", false},
    {"non-ASCII bytes",
     "[ U = \"caf\xc3\xa9 \xe2\x82\xac\"; Raw = \"x\xff"
     "y\" ]",
     true},
    {"nested record and list", "[ R = [ X = 1; L = { 1, \"two\", [ Y = 2; Z = { } ] } ]; E = { } ; Neg = -7 ]", true},
    {"expressions", "[ Req = Memory > 100 && Arch == \"x\"; Rank = 2 * Memory; Memory = 512 ]", true},
    {"private attributes", "[ ClaimId = \"c1#s\"; Capability = \"cap\"; TransferKey = \"k\"; Owner = \"ann\" ]", true},
};

// The record without its private attributes.
std::unique_ptr<lodax::Lodax> without_private(const lodax::Lodax& record) {
    // Names are collected from the original and deleted from the copy, so the record that was
    // written stays whole for the other forms.
    auto copy = std::make_unique<lodax::Lodax>(record);
    std::vector<std::string> names;
    for (const auto& entry : record) {
        if (IsPrivateAttribute(entry.first)) names.push_back(entry.first);
    }
    for (const std::string& name : names) copy->Delete(name);
    return copy;
}

TEST(RecordListRoundTrip, EveryFormReadsBackInAutomaticMode) {
    std::vector<std::unique_ptr<lodax::Lodax>> owned;
    std::vector<const lodax::Lodax*> records;
    std::vector<bool> carried_by_long;
    for (const auto& r : kRecords) {
        owned.push_back(record_of(r.text));
        ASSERT_NE(owned.back(), nullptr) << r.what;
        // The list holds bare pointers, and owned keeps the records alive. Growth of that vector
        // moves the owners but not the records, so the pointers stay good.
        records.push_back(owned.back().get());
        carried_by_long.push_back(r.long_form_carries);
    }
    const char* form_names[] = {"long", "xml", "json", "new"};
    for (int format = 0; format < 4; ++format) {
        for (bool hash_order : {false, true}) {
            std::vector<const lodax::Lodax*> written;
            for (size_t i = 0; i < records.size(); ++i) {
                // The record with a line end in its string is left out of the long form, where it
                // would break one attribute over two lines. Six of the seven records remain.
                if (format == 0 && !carried_by_long[i]) continue;
                written.push_back(records[i]);
            }
            std::string text = write_list(format, written, hash_order);
            SCOPED_TRACE(std::string(form_names[format]) + (hash_order ? " hash order" : " sorted") + "\n" + text);
            // Names in order leave private attributes out; the whole record
            // in its own order keeps them, except in the long form.
            const bool private_kept = hash_order && format != 0;
            FILE* file = file_with(text);
            ASSERT_NE(file, nullptr);
            AdFileReader reader;
            // The reader is told nothing about the form and has to find it from the text. The true
            // argument hands the file over to it, so no fclose follows.
            reader.init(file, true, RECORD_TEXT_AUTO);
            for (const lodax::Lodax* original : written) {
                compat_lodax::Lodax got;
                int count = reader.next(got);
                auto expected = private_kept ? std::make_unique<lodax::Lodax>(*original) : without_private(*original);
                // The count shows whether private attributes came through. The last record gives 4
                // when they are kept and 1, for Owner alone, when they are not.
                EXPECT_EQ(count, static_cast<int>(expected->size()));
                EXPECT_TRUE(same_records(*expected, got)) << expr_to_text(&got);
                if (!private_kept) {
                    EXPECT_EQ(got.Lookup("ClaimId"), nullptr);
                }
            }
            compat_lodax::Lodax after;
            // One more read is needed to show that nothing follows the last record: not its
            // separator, an empty line or the list's closing text.
            EXPECT_EQ(reader.next(after), 0);
            EXPECT_EQ(reader.parseType(), format);
        }
    }
}

TEST(RecordListFraming, ExactTexts) {
    auto one = record_of("[ A = 1; b = \"x\" ]");
    auto two = record_of("[ C = true ]");
    // With names in order, private attributes are dropped, so this record has nothing left to
    // write. It must not leave behind a lone opening bracket or a stray comma.
    auto secret = record_of("[ ClaimId = \"c\"; Capability = \"k\" ]");
    auto empty = record_of("[ ]");
    const struct {
        const char* what;
        int format;
        std::vector<const lodax::Lodax*> records;
        // Matters when nothing was written: an XML list then still gets its header and closing
        // tag, while without it the output stays empty.
        bool always_xml;
        std::string expected;
    } cases[] = {
        {"JSON list of two records",
         2,
         {one.get(), two.get()},
         false,
         "[\n{\n  \"A\": 1,\n  \"b\": \"x\"\n}\n,\n{\n  \"C\": true\n}\n]\n"},
        {"native list of two records",
         3,
         {one.get(), two.get()},
         false,
         "{\n[ A = 1; b = \"x\" ]\n,\n[ C = true ]\n}\n"},
        {"long form: each record then an empty line, no closing text",
         0,
         {one.get(), two.get()},
         false,
         "A = 1\nb = \"x\"\n\nC = true\n\n"},
        {"XML list of one record",
         1,
         {two.get()},
         false,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n<c>\n"
         "    <a n=\"C\"><b v=\"t\"/></a>\n</c>\n</lodaxes>\n"},
        {"empty XML list, always written",
         1,
         {},
         true,
         "<?xml version=\"1.0\"?>\n<!DOCTYPE lodaxes SYSTEM \"lodaxes.dtd\">\n<lodaxes>\n</lodaxes>\n"},
        {"empty XML list", 1, {}, false, ""},
        {"JSON: a record of only private attributes writes nothing, the next opens the list",
         2,
         {secret.get(), two.get()},
         false,
         "[\n{\n  \"C\": true\n}\n]\n"},
        {"native: records without attributes write nothing", 3, {empty.get(), secret.get()}, false, ""},
        {"XML: a record of only private attributes writes nothing", 1, {secret.get()}, false, ""},
        {"long: a record of only private attributes writes nothing",
         0,
         {secret.get(), two.get()},
         false,
         "C = true\n\n"},
        {"a form outside 0..3 writes the long form", 9, {two.get()}, false, "C = true\n\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_list(c.format, c.records, false, c.always_xml), c.expected) << c.what;
    }
}

TEST(RecordListFraming, NoTextLeavesTheOutputAsItWas) {
    auto secret = record_of("[ ClaimId = \"c\" ]");
    auto plain = record_of("[ X = 1 ]");
    for (int format = 0; format < 4; ++format) {
        AdListWriter writer(format);
        std::string out = "before";
        EXPECT_FALSE(writer.addAd(*secret, out)) << format;
        // The list's opening is held back until a record really has text, so a rejected record
        // leaves neither a header nor a change in the writer's state.
        EXPECT_EQ(out, "before") << format;
        EXPECT_EQ(writer.written(), 0) << format;
        EXPECT_FALSE(writer.listStarted()) << format;
        EXPECT_TRUE(writer.addAd(*plain, out)) << format;
        EXPECT_EQ(writer.written(), 1) << format;
        // The long form has no closing text, so nothing is pending for it. The other three owe a
        // footer from their first record until closeList.
        EXPECT_EQ(writer.footerPending(), format != 0) << format;
        writer.closeList(out);
        EXPECT_FALSE(writer.footerPending()) << format;
    }
}

TEST(RecordListFraming, NameListFiltersThroughTheChain) {
    auto parent = record_of("[ A = 1; B = 2; Z = 9 ]");
    auto child = record_of("[ B = 3; ClaimId = \"c\" ]");
    // The parent is declared before the child and so is destroyed after it, which keeps the chain
    // valid for the child's whole life.
    child->ChainToParent(parent.get());
    // "b" finds B without regard to case, and the output keeps the record's own spelling. The
    // child's B = 3 hides the parent's 2, A comes from the parent, and Z is not asked for. ClaimId
    // stays out although it is listed, because it is private. A name found nowhere is passed over.
    lodax::AttrNameSet names = {"b", "A", "ClaimId", "Missing"};
    const struct {
        int format;
        std::string expected;
    } cases[] = {
        {0, "A = 1\nB = 3\n\n"},
        {2, "[\n{\n  \"A\": 1,\n  \"B\": 3\n}\n]\n"},
        {3, "{\n[ A = 1; B = 3 ]\n}\n"},
    };
    for (const auto& c : cases) {
        AdListWriter writer(c.format);
        std::string out;
        // Asking for the record's own order has no effect beside a name list: the output is sorted
        // and private attributes stay out.
        EXPECT_TRUE(writer.addAd(*child, out, &names, true));
        writer.closeList(out);
        EXPECT_EQ(out, c.expected) << c.format;
    }
}

TEST(RecordListWriter, FormatIsChosenOnlyBeforeTheFirstRecord) {
    auto plain = record_of("[ X = 1 ]");
    AdListWriter writer(RECORD_TEXT_AUTO);
    compat_lodax::VarkelLodaxFileParseHelper json_helper("\n", RECORD_TEXT_JSON);
    // A writer started in automatic mode takes over the form of the input it follows.
    EXPECT_EQ(writer.followInputFormat(json_helper), RECORD_TEXT_JSON);
    std::string out;
    writer.addAd(*plain, out);
    // After the first record the request for XML is refused and the current form returned, since
    // one list cannot change form midway.
    EXPECT_EQ(writer.chooseFormat(RECORD_TEXT_XML), RECORD_TEXT_JSON);
    AdListWriter fixed(RECORD_TEXT_NEW);
    // A form given to the constructor counts as chosen, so the input's form does not replace it.
    EXPECT_EQ(fixed.followInputFormat(json_helper), RECORD_TEXT_NEW);
}

TEST(RecordListWriter, PrintsToAFile) {
    auto one = record_of("[ A = 1 ]");
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    AdListWriter writer(RECORD_TEXT_JSON);
    EXPECT_TRUE(writer.printAd(*one, file));
    EXPECT_TRUE(writer.printAd(*one, file));
    // The answer is 1 when closing text was written and 0 when there was none, as for the long
    // form below.
    EXPECT_EQ(writer.printListEnd(file), 1);
    EXPECT_EQ(writer.printListEnd(file), 1);  // the JSON close does not depend on pending
    AdListWriter nothing(RECORD_TEXT_LONG);
    EXPECT_EQ(nothing.printListEnd(file), 0);
    rewind(file);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
    // The comma shows that the writer remembers the first record across calls. The second closing
    // bracket comes from the repeated printListEnd, and the long-form writer added nothing.
    EXPECT_EQ(text, "[\n{\n  \"A\": 1\n}\n,\n{\n  \"A\": 1\n}\n]\n]\n");
}

TEST(RecordFileReader, ConstraintPassesOverRecordsItRejects) {
    // Four records with X of 1, 5, 7 and 2. The run of empty lines after the second one does not
    // produce empty records.
    FILE* file = file_with("X = 1\n\nX = 5\nY = 2\n\n\n\nX = 7\n\nX = 2\n");
    ASSERT_NE(file, nullptr);
    AdFileReader reader;
    reader.init(file, true);
    lodax::ExprTree* constraint = nullptr;
    ASSERT_EQ(ParseLodaxExpr("X > 4", constraint), 0);
    std::vector<long long> seen;
    // This form of next allocates each matching record and gives it to the caller, who deletes it.
    // Rejected records are passed over inside the call, so null means the end and not a mismatch.
    while (compat_lodax::Lodax* record = reader.next(constraint)) {
        long long x = 0;
        record->LookupIntValue("X", x);
        seen.push_back(x);
        delete record;
    }
    delete constraint;
    EXPECT_EQ(seen, (std::vector<long long>{5, 7}));
    EXPECT_TRUE(reader.atEnd());
    // Reading past the end stays harmless, and a null constraint is accepted.
    EXPECT_EQ(reader.next(nullptr), nullptr);
}

TEST(RecordFileReader, MergeKeepsEarlierAttributes) {
    FILE* file = file_with("A = 1\n\nB = 2\n");
    ASSERT_NE(file, nullptr);
    AdFileReader reader;
    reader.init(file, true, RECORD_TEXT_LONG);
    compat_lodax::Lodax record;
    EXPECT_EQ(reader.next(record), 1);
    // Merging adds B to the record that already holds A. The answer counts what was read this
    // time, 1, and not the record's total of 2.
    EXPECT_EQ(reader.next(record, true), 1);
    EXPECT_NE(record.Lookup("A"), nullptr);
    EXPECT_NE(record.Lookup("B"), nullptr);
    // Without the merge flag the record is emptied before reading, even when nothing more is
    // found.
    EXPECT_EQ(reader.next(record), 0);
    EXPECT_EQ(record.size(), 0u);
}

TEST(RecordFileReader, ErrorsAndMissingFile) {
    AdFileReader none;
    // Before init there is no parse type to report, so the answer is -1.
    EXPECT_EQ(none.parseType(), -1);
    none.init(nullptr, false);
    compat_lodax::Lodax record;
    // A null file is an error and not an empty input: next gives -1 where the end would give 0.
    EXPECT_EQ(none.next(record), -1);
    EXPECT_EQ(none.error(), -1);

    const struct {
        const char* what;
        const char* text;
        int first;  // the first answer: negative for an error, 0 for the end
    } cases[] = {
        {"a JSON object cut off by the end of the file", "[\n{\n  \"A\": 1,\n", 0},
        {"a JSON value that does not parse", "[\n{\n  \"A\": @@\n}\n,\n{ \"B\": 2 }\n]\n", -1},
    };
    for (const auto& c : cases) {
        FILE* file = file_with(c.text);
        ASSERT_NE(file, nullptr);
        AdFileReader reader;
        reader.init(file, true, RECORD_TEXT_AUTO);
        int first = reader.next(record);
        // Any negative answer is folded into -1, so the test depends on failure and not on an
        // exact code. The object cut off by the end of the file counts as the end, 0, and not as
        // an error.
        EXPECT_EQ(first < 0 ? -1 : first, c.first) << c.what;
        EXPECT_EQ(reader.parseType(), RECORD_TEXT_JSON) << c.what;
        // The reader always reaches the end.
        int guard = 0;
        // Errors also give a nonzero answer, so the loop reads on past them until 0. The guard
        // turns a reader stuck on the same error into a failed test instead of an endless one.
        while (reader.next(record) != 0 && ++guard < 10) {
        }
        EXPECT_LT(guard, 10) << c.what;
        EXPECT_TRUE(reader.atEnd()) << c.what;
    }
}

TEST(RecordFileReader, CallersHelperIsUsedAndKept) {
    compat_lodax::VarkelLodaxFileParseHelper helper("---", RECORD_TEXT_LONG);
    FILE* file = file_with("A = 1\n---\nA = 2\n---\n");
    ASSERT_NE(file, nullptr);
    {
        AdFileReader reader;
        // The delimiter and the form come from the caller's helper, so "---" separates the records
        // here and not an empty line.
        reader.initWithHelper(file, true, &helper);
        compat_lodax::Lodax record;
        EXPECT_EQ(reader.next(record), 1);
        EXPECT_EQ(reader.next(record), 1);
        long long a = 0;
        EXPECT_TRUE(record.LookupIntValue("A", a));
        EXPECT_EQ(a, 2);
        // The closing "---" does not open another, empty record: the next read is already the end.
        EXPECT_EQ(reader.next(record), 0);
    }
    // The inner block has destroyed the reader, and the helper is still used here, so the reader
    // must not delete a helper it was given.
    EXPECT_EQ(helper.getParseType(), RECORD_TEXT_LONG);  // still alive after the reader
}

}  // namespace
