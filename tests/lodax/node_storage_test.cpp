// Node storage: records read from text place their nodes in blocks of
// storage, records copied or built by hand take them from the heap, and
// both must behave alike (printing, evaluation, editing after reading).
// Trees taken out of a record stay valid after the record is gone, also
// when they were retired during an evaluation, deleted on another thread
// or outlive the thread that read them.  Leaks and touches of freed
// storage show in the sanitizer builds.
#include "lodax/node_storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/expr_tree.h"
#include "lodax/json_reader.h"
#include "lodax/literal.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "parse_text.h"

namespace lodax {
namespace {

std::string Print(const ExprTree* tree) {
    LodaxUnParser unparser;
    std::string out;
    unparser.Print(out, tree);
    return out;
}

std::string PrintValue(const Value& value) {
    LodaxUnParser unparser;
    std::string out;
    unparser.Print(out, value);
    return out;
}

// Every attribute's printed value, in the record's order.
std::string Evaluated(const Lodax& record) {
    std::string out;
    for (const auto& entry : record) {
        Value value;
        record.EvalAttribute(entry.first, value);
        out += entry.first + "=" + PrintValue(value) + ";";
    }
    return out;
}

// Whether every node of the tree sits where `stored` says.
bool AllStored(const ExprTree* tree, bool stored) {
    if (node_storage::InStorage(tree) != stored) return false;
    Lodax* record = nullptr;
    if (tree->IsRecord(&record)) {
        for (const auto& entry : *record) {
            if (!AllStored(entry.second, stored)) return false;
        }
    }
    return true;
}

const char* const kRecords[] = {
    "[ a = 1; b = \"text\"; c = 2.5k; d = true; e = undefined; f = error ]",
    "[ Memory = 8192; Req = TARGET.Memory >= Memory && MY.Arch == \"x86_64\"; Arch = \"X86_64\" ]",
    "[ list = { 1, \"two\", [ x = 3; y = x * 2 ] }; n = size(list); s = list[2].y ]",
    "[ Inner = [ A = 1; B = [ C = A + 1 ] ]; D = Inner.B.C; E = Inner.b.c + parent.missing ]",
    ("[ t = absTime(\"2026-01-02T03:04:05+01:00\"); r = relTime(\"1+02:03:04\"); "
     "f = strcat(\"a\", \"b\") ; g = ifThenElse(x is undefined, \"u\", x) ]"),
    "[ NAME = \"upper\"; name2 = NAME; Name3 = name2 =?= \"upper\" ]",
};

TEST(NodeStorage, ReadRecordsAgreeWithTheirHeapCopies) {
    for (const char* text : kRecords) {
        SCOPED_TRACE(text);
        std::unique_ptr<Lodax> read = lodax_test::ParseRecord(text);
        ASSERT_TRUE(read);
        std::unique_ptr<Lodax> copied(static_cast<Lodax*>(read->Copy()));
        ASSERT_TRUE(copied);
        // The record object itself is made before reading; its nodes come from
        // storage, the copy's from the heap.
        for (const auto& entry : *read) EXPECT_TRUE(AllStored(entry.second, true)) << entry.first;
        for (const auto& entry : *copied) EXPECT_TRUE(AllStored(entry.second, false)) << entry.first;
        EXPECT_EQ(Print(read.get()), Print(copied.get()));
        EXPECT_EQ(Evaluated(*read), Evaluated(*copied));
        EXPECT_TRUE(read->StructurallyEqual(copied.get()));

        // Edited alike after reading: a replaced, a deleted and a new name.
        for (Lodax* record : {read.get(), copied.get()}) {
            const std::string first = record->begin()->first;
            ASSERT_TRUE(record->InsertExprText(first, "1 + 41"));
            ASSERT_TRUE(record->Delete((record->begin() + 1)->first));
            ASSERT_TRUE(record->InsertLiteral("added", "new"));
        }
        EXPECT_EQ(Print(read.get()), Print(copied.get()));
        EXPECT_EQ(Evaluated(*read), Evaluated(*copied));
    }
}

TEST(NodeStorage, JsonRecordsUseStorageToo) {
    LodaxJsonReader reader;
    std::unique_ptr<Lodax> read(
        reader.ReadRecord(std::string("{ \"a\": 1, \"b\": [1, \"x\"], \"c\": \"\\/Expr(a + 1)\\/\" }")));
    ASSERT_TRUE(read);
    for (const auto& entry : *read) EXPECT_TRUE(AllStored(entry.second, true)) << entry.first;
    Value value;
    ASSERT_TRUE(read->EvalAttribute("c", value));
    EXPECT_EQ(PrintValue(value), "2");
}

TEST(NodeStorage, NodesMadeOutsideAReaderComeFromTheHeap) {
    std::unique_ptr<Literal> literal(Literal::MakeBool(true));
    ASSERT_TRUE(literal);
    EXPECT_FALSE(node_storage::InStorage(literal.get()));
    std::unique_ptr<ExprTree> expr = lodax_test::ParseExpr("a + 1");
    ASSERT_TRUE(expr);
    EXPECT_FALSE(node_storage::InStorage(expr.get()));
    {
        NodeStorageScope scope;
        std::unique_ptr<Literal> stored(Literal::MakeBool(false));
        ASSERT_TRUE(stored);
        EXPECT_TRUE(node_storage::InStorage(stored.get()));
    }
    std::unique_ptr<Literal> after(Literal::MakeBool(false));
    EXPECT_FALSE(node_storage::InStorage(after.get()));
}

// Ways a tree leaves its record; each returns the tree now the caller's.
struct Departure {
    const char* name;
    ExprTree* (*take)(Lodax& record);
};

TEST(NodeStorage, TreesTakenOutOutliveTheirRecord) {
    const Departure departures[] = {
        {"Remove", [](Lodax& record) { return record.Remove("Req"); }},
        {"DeepRemove",
         [](Lodax& record) {
             std::unique_ptr<ExprTree> scope = lodax_test::ParseExpr("Inner");
             return record.DeepRemove(scope.get(), "Req");
         }},
        {"entry swapped through FindAttr",
         [](Lodax& record) {
             auto it = record.FindAttr("Req");
             ExprTree* taken = it->second;
             it->second = Literal::MakeBool(false);
             // Taken by hand, it leaves its record's scope by hand too.
             taken->AttachToScope(nullptr);
             return taken;
         }},
    };
    for (const Departure& departure : departures) {
        SCOPED_TRACE(departure.name);
        std::unique_ptr<Lodax> record = lodax_test::ParseRecord(
            "[ Req = [ x = \"kept\"; y = strcat(x, \"!\") ]; "
            "Inner = [ Req = [ x = \"kept\"; y = strcat(x, \"!\") ] ]; pad = { 1, 2, 3 } ]");
        ASSERT_TRUE(record);
        std::unique_ptr<ExprTree> taken(departure.take(*record));
        ASSERT_TRUE(taken);
        EXPECT_TRUE(node_storage::InStorage(taken.get()));
        record.reset();
        // Records read later reuse nothing the taken tree still holds.
        for (int i = 0; i < 200; ++i) lodax_test::ParseRecord(kRecords[i % 6]);
        Lodax* inner = nullptr;
        ASSERT_TRUE(taken->IsRecord(&inner));
        Value value;
        ASSERT_TRUE(inner->EvalAttribute("y", value));
        EXPECT_EQ(PrintValue(value), "\"kept!\"");
        std::unique_ptr<Lodax> fresh = lodax_test::ParseRecord("[ Req = [ x = \"kept\"; y = strcat(x, \"!\") ] ]");
        ASSERT_TRUE(fresh);
        EXPECT_EQ(Print(taken.get()), Print(fresh->Lookup("Req")));
    }
}

TEST(NodeStorage, TreesRetiredDuringAnEvaluationOutliveTheirRecord) {
    // A tree replaced or cleared while a hold lives is deleted when the hold
    // ends, which here is after its record is gone.
    const char* const edits[] = {"replace", "clear", "delete"};
    for (const char* edit : edits) {
        SCOPED_TRACE(edit);
        std::string printed;
        {
            RetirementHold hold;
            std::unique_ptr<Lodax> record = lodax_test::ParseRecord("[ a = strcat(\"x\", \"y\"); b = 2 ]");
            ASSERT_TRUE(record);
            const ExprTree* old = record->Lookup("a");
            if (std::string(edit) == "replace") {
                ASSERT_TRUE(record->InsertLiteral("a", "new"));
            } else if (std::string(edit) == "clear") {
                record->Clear();
            } else {
                ASSERT_TRUE(record->Delete("a"));
            }
            printed = Print(old);
            record.reset();
            for (int i = 0; i < 100; ++i) lodax_test::ParseRecord(kRecords[i % 6]);
            EXPECT_EQ(Print(old), printed);
        }
        EXPECT_EQ(printed, Print(lodax_test::ParseExpr("strcat(\"x\", \"y\")").get()));
    }
}

TEST(NodeStorage, RecordsReadOnOneThreadLiveOnOthers) {
    // One thread reads records and ends; others delete alternate records
    // and take trees out, while the main thread keeps reading (nodes of one
    // block die on several threads at once).
    const int kRecordsRead = 3000;
    std::vector<Lodax*> records(kRecordsRead, nullptr);
    std::thread reader([&] {
        LodaxParser parser;
        for (int i = 0; i < kRecordsRead; ++i) {
            records[i] = parser.ParseRecordText(
                std::string("[ n = ") + std::to_string(i) + "; s = \"text\"; e = n * 2 + 1 ]", true);
        }
    });
    reader.join();
    for (Lodax* record : records) ASSERT_TRUE(record);

    std::vector<std::unique_ptr<ExprTree>> taken(kRecordsRead);
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            for (int i = w; i < kRecordsRead; i += 2) {
                taken[i].reset(records[i]->Remove("e"));
                delete records[i];
                records[i] = nullptr;
            }
        });
    }
    std::vector<std::unique_ptr<Lodax>> more;
    for (int i = 0; i < 500; ++i) more.push_back(lodax_test::ParseRecord(kRecords[i % 6]));
    for (std::thread& worker : workers) worker.join();

    const std::string expected = Print(lodax_test::ParseExpr("n * 2 + 1").get());
    for (int i = 0; i < kRecordsRead; ++i) {
        ASSERT_TRUE(taken[i]);
        EXPECT_EQ(Print(taken[i].get()), expected);
    }
    for (const auto& record : more) EXPECT_TRUE(record);
}

TEST(NodeStorage, ThreadsThatEndGiveBackEveryBlock) {
    // One thread reads records and ends; another, which never reads, deletes
    // them all and ends: the blocks die on the second thread, which keeps one
    // as its spare until it ends.  Nothing is read on this thread meanwhile.
    const int64_t before = node_storage::BlocksHeld();
    std::vector<Lodax*> records;
    std::thread reader([&] {
        LodaxParser parser;
        for (int i = 0; i < 400; ++i) records.push_back(parser.ParseRecordText(kRecords[i % 6]));
    });
    reader.join();
    for (Lodax* record : records) ASSERT_TRUE(record);
    ASSERT_GT(node_storage::BlocksHeld(), before + 1);
    std::thread deleter([&] {
        for (Lodax* record : records) delete record;
    });
    deleter.join();
    EXPECT_EQ(node_storage::BlocksHeld(), before);
}

TEST(NodeStorage, FailedReadsLeaveNothingBehind) {
    const char* const broken[] = {
        "[ a = 1; b = ",
        "[ a = [ b = { 1, 2, ",
        "[ a = 1 + ; ]",
        "[ a = \"unterminated ]",
    };
    LodaxParser parser;
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        std::unique_ptr<Lodax> record(parser.ParseRecordText(std::string(text), true));
        EXPECT_FALSE(record);
        std::unique_ptr<Lodax> next(parser.ParseRecordText(std::string("[ a = 1; b = a + 1 ]"), true));
        ASSERT_TRUE(next);
        Value value;
        ASSERT_TRUE(next->EvalAttribute("b", value));
        EXPECT_EQ(PrintValue(value), "2");
    }
}

// A record of `count` attributes: a0 = 0, a1 = a0 + 1, ... and a list.
std::string RecordOf(int count) {
    std::string text = "[ a0 = 0";
    for (int i = 1; i < count; ++i) {
        text += "; a" + std::to_string(i) + " = a" + std::to_string(i - 1) + " + 1";
    }
    return text + "; l = { a0, \"x\", { 1, { } } } ]";
}

// Whether the record's table (its first entry) sits in node storage.
bool TableStored(const Lodax& record) { return node_storage::InStorage(&*record.begin()); }

// A record's table read from text sits in node storage with its nodes,
// unless it is large; read, copied, grown past its room, erased from and
// freed on another thread, the record behaves as its heap copy does, and
// every block goes back when the records are gone.
TEST(NodeStorage, ReadTablesSitInStorageAndBehaveAsHeapTablesDo) {
    const struct {
        int attributes;
        bool stored;
    } cases[] = {{1, true}, {12, true}, {61, true}, {300, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        const int64_t blocks = node_storage::BlocksHeld();
        std::vector<std::unique_ptr<Lodax>> records;
        std::thread reader([&] {
            LodaxParser parser;
            // The first record's table grows while it is read; the second gets
            // its room at once from the first's size.
            for (int i = 0; i < 2; ++i) records.emplace_back(parser.ParseRecordText(RecordOf(c.attributes)));
        });
        reader.join();
        for (const auto& read : records) {
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), static_cast<size_t>(c.attributes + 1));
            EXPECT_EQ(TableStored(*read), c.stored);
            std::unique_ptr<Lodax> copied(static_cast<Lodax*>(read->Copy()));
            ASSERT_TRUE(copied);
            EXPECT_FALSE(TableStored(*copied));
            EXPECT_EQ(Print(read.get()), Print(copied.get()));
            EXPECT_EQ(Evaluated(*read), Evaluated(*copied));
            // Grown far past the room it was read with, and erased from.
            for (Lodax* record : {read.get(), copied.get()}) {
                for (int i = 0; i < 200; ++i) {
                    ASSERT_TRUE(record->InsertExprText("b" + std::to_string(i), "a0 + " + std::to_string(i)));
                }
                ASSERT_TRUE(record->Delete("a0"));
                ASSERT_TRUE(record->Delete("b7"));
            }
            EXPECT_FALSE(TableStored(*read));
            EXPECT_EQ(Print(read.get()), Print(copied.get()));
            EXPECT_EQ(Evaluated(*read), Evaluated(*copied));
        }
        std::thread([&] { records.clear(); }).join();
        EXPECT_EQ(node_storage::BlocksHeld(), blocks);
    }
}

// A record of `count` attributes that refer to no other: literals of each
// kind and a short expression over the record's first name.
std::string FlatRecordOf(int count) {
    std::string text = "[ n0 = 0";
    for (int i = 1; i < count; ++i) {
        const std::string index = std::to_string(i);
        switch (i % 4) {
            case 0: text += "; n" + index + " = " + index; break;
            case 1: text += "; s" + index + " = \"text " + index + "\""; break;
            case 2: text += "; e" + index + " = n0 * " + index + " + 0.5"; break;
            default: text += "; L" + index + " = { " + index + ", [ x = " + index + " ] }";
        }
    }
    return text + " ]";
}

// Records that end where a block of storage ends, start in one block and
// end in the next, or need several blocks by themselves: every one kept
// reads as its heap copy does, also after its neighbours are freed, and
// every block goes back when the records are gone.
TEST(NodeStorage, RecordsAcrossBlockEndsAndLargerThanABlock) {
    const int64_t blocks = node_storage::BlocksHeld();
    std::vector<std::unique_ptr<Lodax>> records;
    std::vector<int> sizes;
    for (int count = 1; count <= 160; count += 3) sizes.push_back(count);
    sizes.push_back(4000);
    sizes.push_back(2);
    std::thread reader([&] {
        LodaxParser parser;
        for (int count : sizes) records.emplace_back(parser.ParseRecordText(FlatRecordOf(count)));
    });
    reader.join();
    ASSERT_EQ(records.size(), sizes.size());
    std::vector<std::string> printed;
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_TRUE(records[i]);
        EXPECT_EQ(records[i]->size(), static_cast<size_t>(sizes[i]));
        std::unique_ptr<Lodax> copied(static_cast<Lodax*>(records[i]->Copy()));
        ASSERT_TRUE(copied);
        EXPECT_EQ(Print(records[i].get()), Print(copied.get()));
        EXPECT_EQ(Evaluated(*records[i]), Evaluated(*copied));
        printed.push_back(Print(records[i].get()));
    }
    for (size_t i = 0; i < records.size(); i += 2) records[i].reset();
    for (size_t i = 1; i < records.size(); i += 2) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(Print(records[i].get()), printed[i]);
    }
    std::thread([&] { records.clear(); }).join();
    EXPECT_EQ(node_storage::BlocksHeld(), blocks);
}

// Lists read inside lists, and lists whose reading fails part way, leave
// every element where it belongs; the parser reads on after a failure.
TEST(NodeStorage, NestedAndBrokenListsKeepTheirElements) {
    const struct {
        const char* text;
        const char* printed;  // null: the read fails
    } cases[] = {
        {"[ l = { } ]", "{  }"},
        {"[ l = { 1, { 2, { 3, 4 }, { } }, 5 } ]", "{ 1,{ 2,{ 3,4 },{  } },5 }"},
        {"[ l = { { 1, 2 }, [ m = { 3 } ], { \"x\", { } } } ]", "{ { 1,2 },[ m = { 3 } ],{ \"x\",{  } } }"},
        {"[ l = { 1, { 2, { 3, ] ]", nullptr},
        {"[ l = { 1, 2 3 } ]", nullptr},
    };
    LodaxParser parser;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Lodax> record(parser.ParseRecordText(std::string(c.text), true));
        if (!c.printed) {
            EXPECT_FALSE(record);
        } else {
            ASSERT_TRUE(record);
            ExprTree* list = record->Lookup("l");
            ASSERT_TRUE(list);
            EXPECT_EQ(Print(list), c.printed);
        }
        std::unique_ptr<Lodax> next(parser.ParseRecordText(std::string("[ k = { 7, { 8 } } ]"), true));
        ASSERT_TRUE(next);
        EXPECT_EQ(Print(next->Lookup("k")), "{ 7,{ 8 } }");
    }
}

std::string RecordNumbered(size_t i) {
    return "[ n = " + std::to_string(i) + "; s = \"text\"; e = n * 2 + 1; l = { n, [ m = n ] } ]";
}

// Records deleted inside release batches, in ways that put the nodes a
// batch holds back beside nodes counted one by one: nested batches, a
// batch for a record on the heap, a tree taken out while the batch lives,
// and two threads deleting records of the same blocks at once.  Every
// record left reads as before, a taken tree outlives its batch, and every
// block goes back once all are gone.
TEST(NodeStorage, ReleaseBatchesCountEveryNodeOnce) {
    using Records = std::vector<std::unique_ptr<Lodax>>;
    const struct {
        const char* name;
        void (*drop)(Records& records, std::vector<std::unique_ptr<ExprTree>>& taken);
    } cases[] = {
        {"a batch a record",
         [](Records& records, std::vector<std::unique_ptr<ExprTree>>&) {
             for (size_t i = 0; i < records.size(); i += 2) {
                 NodeReleaseBatch batch(records[i].get());
                 records[i].reset();
             }
         }},
        {"nested batches, the outer one's record deleted first",
         [](Records& records, std::vector<std::unique_ptr<ExprTree>>&) {
             NodeReleaseBatch outer(records[0].get());
             for (size_t i = 0; i < records.size(); i += 2) {
                 NodeReleaseBatch inner(records[i].get());
                 records[i].reset();
             }
         }},
        {"a batch for a record on the heap",
         [](Records& records, std::vector<std::unique_ptr<ExprTree>>&) {
             std::unique_ptr<Lodax> copy(static_cast<Lodax*>(records[1]->Copy()));
             NodeReleaseBatch batch(copy.get());
             copy.reset();
             for (size_t i = 0; i < records.size(); i += 2) records[i].reset();
         }},
        {"trees taken out while the batch lives",
         [](Records& records, std::vector<std::unique_ptr<ExprTree>>& taken) {
             for (size_t i = 0; i < records.size(); i += 2) {
                 NodeReleaseBatch batch(records[i].get());
                 taken.emplace_back(records[i]->Remove("e"));
                 records[i].reset();
             }
         }},
        {"two threads at once",
         [](Records& records, std::vector<std::unique_ptr<ExprTree>>&) {
             auto drop = [&records](size_t first) {
                 for (size_t i = first; i < records.size(); i += 4) {
                     NodeReleaseBatch batch(records[i].get());
                     records[i].reset();
                 }
             };
             std::thread other(drop, 2);
             drop(0);
             other.join();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t blocks = node_storage::BlocksHeld();
        Records records;
        std::thread reader([&] {
            LodaxParser parser;
            // Each record object sits in storage before its nodes, as the
            // Python iterators place theirs.
            for (int i = 0; i < 600; ++i) {
                NodeStorageScope storage;
                records.emplace_back(new Lodax());
                if (!parser.ParseRecordText(RecordNumbered(i), *records.back())) records.back().reset();
            }
        });
        reader.join();
        std::vector<std::string> evaluated;
        for (const auto& record : records) {
            ASSERT_TRUE(record);
            evaluated.push_back(Evaluated(*record));
        }
        std::vector<std::unique_ptr<ExprTree>> taken;
        std::thread([&] { c.drop(records, taken); }).join();
        const std::string expected = Print(lodax_test::ParseExpr("n * 2 + 1").get());
        for (const auto& tree : taken) {
            ASSERT_TRUE(tree);
            EXPECT_EQ(Print(tree.get()), expected);
        }
        for (size_t i = 0; i < records.size(); ++i) {
            if (i % 2 == 0) {
                EXPECT_FALSE(records[i]) << i;
                continue;
            }
            ASSERT_TRUE(records[i]) << i;
            EXPECT_EQ(Evaluated(*records[i]), evaluated[i]) << i;
        }
        std::thread([&] {
            records.clear();
            taken.clear();
        }).join();
        EXPECT_EQ(node_storage::BlocksHeld(), blocks);
    }
}

}  // namespace
}  // namespace lodax
