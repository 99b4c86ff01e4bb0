// libFuzzer target for reading record files.
//
// The first byte chooses how the rest is read: bits 0-2 the form (long,
// XML, JSON, new, auto; 5 no helper; 6 and 7 the record's file constructor),
// bits 3-4 the delimiter (a blank line, "***", none).  Records are loaded
// until the reader reports the end of the file.  Every load that does not
// end the file consumes input, so the number of loads is bounded by the
// size of the input; going past that bound is a hang and stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_file_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* const kDelimiters[] = {"\n", "***", "", "\n"};
    const char* delimiter = kDelimiters[(flags >> 3) & 3];
    const int mode = flags & 7;
    FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
    if (!file) return 0;
    const size_t bound = text.size() + 2;
    if (mode >= 6) {
        for (size_t loads = 0;; ++loads) {
            if (loads > bound) abort();
            int at_end = 0, error = 0, empty = 0;
            compat_lodax::Lodax record(file, delimiter, at_end, error, empty);
            if (at_end) break;
        }
    } else {
        compat_lodax::VarkelLodaxFileParseHelper helper(delimiter, mode);
        for (size_t loads = 0;; ++loads) {
            if (loads > bound) abort();
            compat_lodax::Lodax record;
            bool at_end = false;
            int error = 0;
            record.LoadFromFile(file, at_end, error, mode == 5 ? nullptr : &helper);
            char* line = record.size() ? formatAttribute(&record, record.begin()->first.c_str()) : nullptr;
            free(line);
            if (at_end) break;
        }
    }
    fclose(file);
    return 0;
}
