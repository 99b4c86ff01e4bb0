// Fuzzes the QUEUE statement's grammar and the splitting of items into
// loop values: the first line of the input is parsed as the statement,
// the rest is split with its variables (or three made-up ones).  Neither
// may crash, hang, read past its text or hand out a value outside it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "varkel_utils/submit/submit_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const size_t newline = text.find('\n');
    std::string statement = text.substr(0, newline);
    std::string item = newline == std::string::npos ? std::string() : text.substr(newline + 1);

    QueueStatement queue;
    std::vector<char> buffer(statement.begin(), statement.end());
    buffer.push_back('\0');
    const int rc = queue.parse(buffer.data());
    if (rc > 0 || rc < -5) __builtin_trap();
    if (queue.count < 0) __builtin_trap();
    if (queue.itemCount() < 0) __builtin_trap();
    char formatted[16];
    queue.slice.format(formatted, sizeof formatted);
    for (int i = -2; i < 6; ++i) {
        int index = i;
        queue.slice.selects(i, 4);
        queue.slice.translate(index, 4);
    }

    if (queue.variables.isEmpty()) queue.variables.initializeFromString("a b c");
    std::vector<char> item_buffer(item.begin(), item.end());
    item_buffer.push_back('\0');
    std::vector<const char*> values;
    const int n = queue.splitItem(item_buffer.data(), values);
    if (n != static_cast<int>(values.size()) || n > queue.variables.number()) __builtin_trap();
    const char* begin = item_buffer.data();
    const char* end = begin + item_buffer.size();
    for (const char* v : values) {
        if (*v != '\0' && (v < begin || v >= end)) __builtin_trap();
    }
    return 0;
}
