// The scripted configuration role of the test daemon, on with
// TEST_CONFIG_SCRIPT=true: it takes over the configuration commands so a
// test can script what a remote configuration client sees.  Each command
// logs a line starting "config:" with what it received.
//
//   60007 (DC_CONFIG_VAL): a name; "?names" is answered with the names in
//     TEST_CONFIG_NAMES (separated by commas), or with the single string
//     "Not defined" when that setting is "!undefined";
//   457 (CONFIG_VAL): a name; answered "Not defined" for the names in
//     TEST_CONFIG_UNDEFINED (commas) and for names the daemon does not
//     define, else the daemon's value;
//   60003 (DC_CONFIG_RUNTIME): a name and a "NAME = value" line; answered
//     TEST_CONFIG_SET_REPLY (default 0; negative refuses the set).
#include <sstream>
#include <string>
#include <vector>

#include "peers/test_daemon.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/tables/command_numbers.h"

namespace {

const char kNotDefined[] = "Not defined";

std::vector<std::string> listed(const char* setting) {
    std::vector<std::string> items;
    std::string text;
    if (!param_get_string(text, setting)) return items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    return items;
}

bool read_name(int command, Stream* stream, std::string& name) {
    stream->decode();
    if (!stream->code(name) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "config: %d unreadable\n", command);
        return false;
    }
    dprintf(D_ALWAYS, "config: %d %s\n", command, name.c_str());
    stream->encode();
    return true;
}

int names(Service*, int command, Stream* stream) {
    std::string name;
    if (!read_name(command, stream, name)) return 0;
    std::vector<std::string> answer = listed("TEST_CONFIG_NAMES");
    if (answer.size() == 1 && answer[0] == "!undefined") answer[0] = kNotDefined;
    for (std::string& item : answer) {
        if (!stream->code(item)) return 0;
    }
    return stream->end_of_message() ? 1 : 0;
}

int value(Service*, int command, Stream* stream) {
    std::string name;
    if (!read_name(command, stream, name)) return 0;
    std::string answer;
    bool undefined = !param_get_string(answer, name.c_str());
    for (const std::string& item : listed("TEST_CONFIG_UNDEFINED")) undefined = undefined || item == name;
    if (undefined) answer = kNotDefined;
    return stream->code(answer) && stream->end_of_message() ? 1 : 0;
}

int runtime_set(Service*, int command, Stream* stream) {
    std::string name;
    std::string line;
    stream->decode();
    if (!stream->code(name) || !stream->code(line) || !stream->end_of_message()) {
        dprintf(D_ALWAYS, "config: %d unreadable\n", command);
        return 0;
    }
    dprintf(D_ALWAYS, "config: %d name=%s line=[%s]\n", command, name.c_str(), line.c_str());
    int reply = param_get_int("TEST_CONFIG_SET_REPLY", 0);
    stream->encode();
    return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void test_daemon_config_script_init(DaemonCore& dc) {
    if (!param_get_bool("TEST_CONFIG_SCRIPT", false)) return;
    struct Row {
        int command;
        const char* name;
        CommandHandler handler;
    };
    const Row rows[] = {
        {DC_CONFIG_VAL, "DC_CONFIG_VAL", names},
        {CONFIG_VAL, "CONFIG_VAL", value},
        {DC_CONFIG_RUNTIME, "DC_CONFIG_RUNTIME", runtime_set},
    };
    for (const Row& row : rows) {
        dc.Cancel_Command(row.command);
        dc.Register_CommandHandler(row.command, row.name, row.handler, row.name, nullptr, READ);
    }
}
