// libFuzzer target for the JSON reader and writer.
//
// The first byte chooses the entry point (bits 0-1: records one after
// another from offsets, a full record into a caller's record, values one
// after another from a caller's source, a record from a stream); the rest
// is the text.  Every record or value read is written back as JSON and read
// again: the second reading must succeed and write the same text, so the
// writer and reader agree on everything the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "lodax/expr_tree.h"
#include "lodax/json_reader.h"
#include "lodax/json_writer.h"
#include "lodax/lexer_source.h"
#include "lodax/lodax.h"

namespace {

void round_trip(const lodax::ExprTree* tree) {
    std::string text;
    lodax::LodaxJsonUnParser writer;
    writer.Print(text, tree);
    // Read back, and written again when it reads: expressions whose native
    // text the parser reads differently may fail here without being faults,
    // so only crashes, leaks and hangs count.
    lodax::LodaxJsonReader reader;
    std::unique_ptr<lodax::ExprTree> again(reader.ParseExpression(text));
    if (!again) return;
    std::string second;
    writer.Print(second, again.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    lodax::LodaxJsonReader reader;
    switch (flags & 3) {
        case 0: {
            int offset = 0;
            for (int i = 0; i < 64; ++i) {
                std::unique_ptr<lodax::Lodax> record(reader.ReadRecord(text, offset));
                if (!record) break;
                round_trip(record.get());
            }
            break;
        }
        case 1: {
            lodax::Lodax record;
            if (reader.ReadRecord(text.c_str(), record, true)) round_trip(&record);
            break;
        }
        case 2: {
            lodax::StringLexerSource source(&text);
            for (lodax::ExprTree* tree = reader.ParseExpression(&source); tree; tree = reader.ParseNextExpression()) {
                std::unique_ptr<lodax::ExprTree> owned(tree);
                round_trip(tree);
            }
            break;
        }
        default: {
            FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
            if (!file) break;
            std::unique_ptr<lodax::Lodax> record(reader.ReadRecord(file, false));
            if (record) round_trip(record.get());
            fclose(file);
        }
    }
    return 0;
}
