// The configuration's program runner over the argument list and my_popen;
// see config_command_runner.h.
#include "varkel_utils/jobs/config_command_runner.h"

#include <cerrno>

#include "varkel_utils/config/config_services.h"
#include "varkel_utils/daemon/my_popen.h"
#include "varkel_utils/jobs/argument_list.h"

namespace {

FILE* start_command(const char* command_line, std::string& error, bool& split_failed) {
    split_failed = false;
    ArgumentList args;
    MyString message;
    if (!args.addFromV1OrQuotedText(command_line, &message)) {
        split_failed = true;
        error = message.c_str();
        return nullptr;
    }
    if (args.size() == 0) {
        errno = ENOENT;
        error = "no program named";
        return nullptr;
    }
    char** argv = args.toStringArray();
    // The configuration is read with the reader's own identity, before any
    // daemon user is known: no privileges to drop here.
    FILE* fp = my_popen(argv, "r", 0, nullptr, false, nullptr);
    int saved = errno;
    deleteStringArray(argv);
    errno = saved;
    return fp;
}

// The program's exit code; a program ended by a signal gives an exception
// code, which is not 0 and so counts as failed.
int finish_command(FILE* stream) { return my_pclose_wait(stream); }

}  // namespace

void install_config_command_runner() {
    ConfigServices services{};
    services.start_command = start_command;
    services.finish_command = finish_command;
    merge_config_services(services);
}
