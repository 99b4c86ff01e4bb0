// The plugin's command line.  Arguments are scanned one by one and an
// option's value is scanned again as an argument of its own, so
// "-infile -outfile P" reads the input from a file named "-outfile" and
// writes to P: the file-transfer side has always been served that way.
// The transfer limits are settings given in the environment in the
// configuration's own form ("_varkel_NAME=value", the prefix in any case),
// which the plugin inherits from the daemon that starts it; a value that is
// not a whole number in its range stops the run before any transfer.
#include "varkel_filetransfer_plugins/internal/command_line.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_filetransfer_plugins/internal/multifetch.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace {

struct Arguments {
    std::string input;
    std::string output;
    bool have_output = false;
    bool diagnostic = false;
    bool invalid = false;
};

Arguments parse_arguments(int argc, const char* const* argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "-infile") == 0) {
            if (has_value) {
                args.input = argv[i + 1];
            } else {
                args.invalid = true;
            }
        } else if (std::strcmp(argv[i], "-outfile") == 0) {
            if (has_value) {
                args.output = argv[i + 1];
                args.have_output = true;
            } else {
                args.invalid = true;
            }
        } else if (std::strcmp(argv[i], "-diagnostic") == 0) {
            args.diagnostic = true;
        }
    }
    return args;
}

extern "C" char** environ;

// The value of setting `name` in the environment, or null.
const char* environment_setting(const char* name) {
    static const char kPrefix[] = "_varkel_";
    const size_t prefix_length = sizeof kPrefix - 1;
    const size_t name_length = std::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        if (ascii_strnicmp(text, kPrefix, prefix_length) != 0) continue;
        if (std::strncmp(text + prefix_length, name, name_length) != 0) continue;
        if (text[prefix_length + name_length] == '=') return text + prefix_length + name_length + 1;
    }
    return nullptr;
}

// Reads setting `name` into `value` when it is set; false, with a message,
// when it is set to anything but a whole number from `minimum` to `maximum`.
bool read_limit(const char* name, long minimum, long maximum, long& value) {
    const char* text = environment_setting(name);
    if (text == nullptr) return true;
    while (ascii_isspace(static_cast<unsigned char>(*text))) ++text;
    const char* end = text + std::strlen(text);
    while (end > text && ascii_isspace(static_cast<unsigned char>(end[-1]))) --end;
    long number = 0;
    auto parsed = std::from_chars(text, end, number);
    if (parsed.ec != std::errc() || parsed.ptr != end || text == end || number < minimum || number > maximum) {
        std::fprintf(stderr, "Error: %s is \"%s\"; it must be a whole number from %ld to %ld\n", name, text, minimum,
                     maximum);
        return false;
    }
    value = number;
    return true;
}

bool read_limits(TransferLimits& limits) {
    return read_limit("MULTIFETCH_MAX_REDIRECTS", 0, 1000, limits.max_redirects) &&
           read_limit("MULTIFETCH_STALL_TIMEOUT", 1, 86400, limits.stall_seconds) &&
           read_limit("MULTIFETCH_URL_TIMEOUT", 1, 7 * 86400, limits.url_seconds);
}

void print_usage() {
    std::fprintf(stderr, "Error: invalid arguments\n");
    std::fprintf(stderr, "Usage: webhaul -infile <input-filename> -outfile <output-filename> [general-opts]\n\n");
    std::fprintf(stderr, "[general-opts] are:\n");
    std::fprintf(stderr, "\t-diagnostic\t\tRun the plugin in diagnostic (verbose) mode\n\n");
}

// Writes the output text where the command line says; false when the
// output file cannot be opened or written.
bool write_output(const Arguments& args, const std::string& text) {
    if (!args.have_output) {
        std::printf("%s\n", text.c_str());
        return true;
    }
    FILE* out = safe_fopen_file(args.output.c_str(), "w", 0644);
    if (out == nullptr) {
        std::fprintf(stderr, "Unable to open webhaul output file: %s\n", args.output.c_str());
        return false;
    }
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0) written = false;
    if (!written) std::fprintf(stderr, "Unable to write webhaul output file: %s\n", args.output.c_str());
    return written;
}

}  // namespace

const char* multifetch_capabilities() {
    static const std::string text = [] {
        compat_lodax::Lodax record;
        record.AssignValue("MultipleFileSupport", true);
        record.AssignValue("PluginVersion", "0.2");
        record.AssignValue("PluginType", "FileTransfer");
        record.AssignValue("SupportedMethods", "http,https,ftp,file");
        // The readers expect this order, which is not the record's own.
        std::string out;
        for (const char* name : {"MultipleFileSupport", "PluginVersion", "PluginType", "SupportedMethods"}) {
            formatAdAttrs(out, record, lodax::AttrNameSet{name});
        }
        return out;
    }();
    return text.c_str();
}

int multifetch_run(int argc, const char* const* argv) {
    if (argc == 2 && std::strcmp(argv[1], "-lodax") == 0) {
        std::printf("%s", multifetch_capabilities());
        return 0;
    }
    if (argc != 2) std::fprintf(stderr, "JWV: multifetch invoked\n");

    Arguments args = parse_arguments(argc, argv);
    if (argc < 2 || args.invalid || args.input.empty()) {
        print_usage();
        return 1;
    }

    TransferLimits limits;
    if (!read_limits(limits)) return 1;
    Multifetch plugin(args.diagnostic, limits);
    if (plugin.Setup() != 0 || !plugin.HasHandle()) {
        std::fprintf(stderr, "ERROR: webhaul failed to initialize. Aborting.\n");
        return 1;
    }
    int status = plugin.FetchAll(args.input.c_str());
    if (!write_output(args, plugin.output())) status = 1;
    return status;
}
