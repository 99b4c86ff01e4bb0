// libFuzzer target for the XML tokenizer, reader and writer.
//
// The first byte chooses the entry point (bit 0: records one after another
// from offsets, or from a stream into a caller's record; bit 1: the spaced
// layout for writing back); the rest is the document.  Reading must always
// end: the reader is called until it reports no record without moving, and
// never more often than the input has bytes.  Every record read is written
// back, read again and written again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "lodax/xml_reader.h"
#include "lodax/xml_writer.h"

namespace {

void round_trip(const lodax::Lodax& record, bool compact) {
    std::string text;
    lodax::LodaxXMLUnParser writer;
    writer.SetCompactSpacing(compact);
    writer.Print(text, &record);
    lodax::LodaxXMLReader reader;
    std::unique_ptr<lodax::Lodax> again(reader.ReadRecord(text));
    if (again) writer.Print(text, again.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const bool compact = !(flags & 2);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    lodax::LodaxXMLReader reader;
    if (flags & 1) {
        FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (!file) return 0;
        lodax::Lodax record;
        for (size_t calls = 0; calls <= text.size(); ++calls) {
            if (!reader.ReadRecord(file, record)) {
                if (feof(file)) break;
                continue;
            }
            round_trip(record, compact);
        }
        fclose(file);
        return 0;
    }
    int offset = 0;
    for (size_t calls = 0;; ++calls) {
        if (calls > text.size() + 1) __builtin_trap();  // the reader stopped moving
        int before = offset;
        std::unique_ptr<lodax::Lodax> record(reader.ReadRecord(text, offset));
        if (record) {
            round_trip(*record, compact);
        } else if (offset == before) {
            break;
        }
    }
    return 0;
}
