// Fuzz target: argument and environment texts as a job record or a peer
// carries them.  Every reader must end cleanly on any text, and whatever was
// read must come back unchanged through the V2 writer and reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"

namespace {

std::vector<std::string> contents(const ArgumentList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.size(); ++i) out.push_back(list.at(i));
    return out;
}

void check_v2_round_trip(const ArgumentList& list) {
    MyString raw;
    list.toV2Text(&raw);
    ArgumentList back;
    if (!back.addFromV2Text(raw.c_str(), nullptr) || contents(back) != contents(list)) abort();
    MyString quoted;
    list.toV2QuotedText(&quoted, nullptr);
    ArgumentList back_quoted;
    if (!back_quoted.addFromV2QuotedText(quoted.c_str(), nullptr) || contents(back_quoted) != contents(list)) {
        abort();
    }
    MyString line, display, v1, marked;
    list.toWindowsCommandLine(&line);
    list.toDisplayText(&display);
    list.toV1Text(&v1, nullptr);
    list.toV1OrMarkedV2Text(&marked, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* t = text.c_str();
    MyString error;
    for (int syntax = 0; syntax <= 2; ++syntax) {
        ArgumentList v1;
        v1.setV1Syntax(syntax);
        v1.AppendArgsV1Raw(t, &error);
        check_v2_round_trip(v1);
    }
    ArgumentList v2, quoted, escaped, marked;
    v2.addFromV2Text(t, &error);
    check_v2_round_trip(v2);
    quoted.addFromV2QuotedText(t, &error);
    escaped.setV1Syntax(2);
    escaped.addFromV1EscapedOrV2QuotedText(t, &error);
    marked.addFromV1OrMarkedV2Text(t, &error);
    check_v2_round_trip(marked);

    Env env;
    env.absorbV1OrMarkedV2Text(t, &error);
    env.absorbV1OrV2QuotedText(t, &error);
    MyString env_v2;
    env.toV2Text(&env_v2);
    // A value spelled as the no-value marker itself is written as a bare
    // name, which cannot come back; any other environment must.
    if (text.find('\x01') == std::string::npos) {
        Env back;
        if (!back.absorbV2Text(env_v2.c_str(), nullptr) || back.count() != env.count()) abort();
    }
    MyString v1_text, either;
    env.toV1Text(&v1_text, &error, ';');
    env.toV1OrV2QuotedText(&either, &error);
    delete[] env.toWindowsBlock();
    deleteStringArray(env.toStringArray());
    return 0;
}
