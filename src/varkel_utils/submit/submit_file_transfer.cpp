// The keyword steps of which files travel with a job and how: the input
// and output lists, whether and when files are transferred, the renaming
// of standard streams for older job queues, output remaps, size limits,
// the expansion of the input list for remote submissions, and the small
// steps for appended, compressed, fetched, local, remapped and encrypted
// files, the output destination and the remote initial directory.
//
// The should/when conflicts are printed straight to standard error,
// wrapped at 78 columns, and are not kept on the engine's error stack.
// The output files are checked with the non-truncating open of checkOpen,
// so submitting never empties a file that is already there.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/strings/wrapped_words.h"
#include "varkel_utils/submit/internal/input_list_expansion.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// One accepted spelling of a setting. Several rows may share a value, which makes the row order
// matter when a value is turned back into text.
struct NameValue {
    const char* name;
    int value;
};

// Matched case-insensitively in this order; a value is written with the
// first of its names.
const NameValue kShouldTransferNames[] = {{"YES", kShouldTransferYes},
                                          {"TRUE", kShouldTransferYes},
                                          {"ALWAYS", kShouldTransferYes},
                                          {"NO", kShouldTransferNo},
                                          {"FALSE", kShouldTransferNo},
                                          {"NEVER", kShouldTransferNo},
                                          {"IF_NEEDED", kShouldTransferIfNeeded},
                                          {"AUTO", kShouldTransferIfNeeded},
                                          {"NULL", kShouldTransferNull}};
// As "ALWAYS" comes second for its value, a description that says "always" is recorded as
// "ON_EXIT_OR_EVICT".
const NameValue kOutputTimeNames[] = {{"ON_EXIT_OR_EVICT", kOutputOnExitOrEvict},
                                      {"ALWAYS", kOutputOnExitOrEvict},
                                      {"ON_EXIT", kOutputOnExit},
                                      {"ONEXIT", kOutputOnExit},
                                      {"NONE", kOutputNone},
                                      {"NULL", kOutputNone}};

template <size_t N>
int value_of_name(const NameValue (&table)[N], const char* text) {
    // Null and an unknown word both give -1, so a caller that must tell "not given" from "invalid"
    // has to test the text itself.
    if (text == nullptr) return -1;
    for (const NameValue& row : table) {
        if (ascii_stricmp(text, row.name) == 0) return row.value;
    }
    return -1;
}

template <size_t N>
const char* name_of_value(const NameValue (&table)[N], int value) {
    for (const NameValue& row : table) {
        if (row.value == value) return row.name;
    }
    // Reached for a value that no row has, such as the -1 of an unknown word.
    return "NULL";
}

void print_wrapped(const std::string& text) { print_wrapped_words(text.c_str(), stderr, 78); }

const char kTransferExecutableWithoutTransfer[] =
    "\nERROR: You explicitly requested that the executable be transfered, but for this to work, you must enable "
    "Varkel's file transfer functionality.  You need to define either: \"when_to_transfer_output = ON_EXIT\" or "
    "\"when_to_transfer_output = ON_EXIT_OR_EVICT\".  Optionally, you can define \"should_transfer_files = "
    "IF_NEEDED\" if you do not want any files to be transfered if the job executes on a machine in the same "
    "FileSystemDomain.  See the Varkel manual for more details.";

const char kEvictWithIfNeeded[] =
    "\nERROR: \"when_to_transfer_output = ON_EXIT_OR_EVICT\" and \"should_transfer_files = IF_NEEDED\" are "
    "incompatible.  The behavior of these two settings together would produce incorrect file access in some "
    "cases.  Please decide which one of those two settings you're more interested in. If you really want "
    "\"IF_NEEDED\", set \"when_to_transfer_output = ON_EXIT\".  If you really want \"ON_EXIT_OR_EVICT\", please "
    "set \"should_transfer_files = YES\".  After you have corrected this incompatibility, please try running "
    "varkel_submit again.\n";

// Absent and explicitly empty are kept apart because an empty output list is still written to the
// job, while an absent one leaves the attribute alone.
enum ListKeyword { kListAbsent, kListExplicitlyEmpty, kListGiven };

// A list keyword: `""` is an explicitly empty list.
ListKeyword read_file_list(SubmitHash& hash, const char* key, const char* alias, StringList& list) {
    MallocText value(hash.expandedValue(key, alias));
    if (!value) return kListAbsent;
    // The match is exact, two quote characters and nothing else. The list is left untouched in
    // this case, so the caller learns of it from the result alone.
    if (std::strcmp(value.get(), "\"\"") == 0) return kListExplicitlyEmpty;
    list.initializeFromString(value.get());
    return kListGiven;
}

std::string joined(StringList& list) {
    MallocText text(list.print_to_comma_string());
    return text ? text.get() : "";
}

// A remap target as the remap parser reads it back: inside a target only
// the entry separator ';' needs its backslash.
std::string escape_remap_target(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        // The path "a;b" becomes "a\;b"; unescaped, the part after the semicolon would be read as
        // the next remap entry.
        if (c == ';') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Looks for the file along the executable search path (PATH).
bool find_on_search_path(const char* file, std::string& found) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    // Both ':' and ';' separate directories, so a directory name that contains either one is
    // split.
    StringList directories(path, ":;");
    directories.rewind();
    while (const char* directory = directories.next()) {
        const std::string candidate = std::string(directory) + "/" + file;
        // Being readable is enough, since the file is to be transferred and not run here. The
        // first match in path order wins, and found is unchanged when there is none.
        if (::access(candidate.c_str(), R_OK) == 0) {
            found = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

int should_transfer_value(const char* text) { return value_of_name(kShouldTransferNames, text); }

// The state of one run of applyFileTransfer.  Each step answers false when
// the keyword step stops there (with abortCode as its result).
class SubmitHash::FileTransferSteps {
public:
    // Keeps a reference to the engine, which must outlive this object. The steps share the members
    // below and rely on run for their order.
    explicit FileTransferSteps(SubmitHash& hash) : h_(hash) {}
    int run();

private:
    bool readInputList();
    void readOutputList();
    bool chooseShouldTransfer();
    bool refuseListsWithoutTransfer();
    bool chooseWhenToTransfer();
    bool reconcileShouldAndWhen();
    void writeTransferChoice();
    void addToolDaemonInputs();
    bool addJavaInputs();
    void renameStandardStreams();
    bool writeFileLists();
    bool addUserRemaps();
    bool checkOutputTargets();
    void writeSizeLimits();
    // Sets the abort code and returns false, so a failing step can end with "return stop();" after
    // it has reported its error.
    bool stop() {
        h_.abortCode = 1;
        return false;
    }

    SubmitHash& h_;
    StringList inputs_{nullptr, ","};
    // Taken from the count that checkInputFileList returns, not from the presence of the keyword.
    // It decides whether TransferInput is written from inputs_.
    bool inputs_given_ = false;
    StringList outputs_{nullptr, ","};
    // Also true for an explicitly empty list, so outputs_ may be empty while this is set.
    bool outputs_given_ = false;
    // Kept beside the parsed value because the error messages quote the text as it was given.
    MallocText should_text_;
    // True when the description is silent on the setting. reconcileShouldAndWhen may adjust a
    // default, but treats a conflict with a given value as an error.
    bool should_default_ = false;
    int should_ = -1;
    MallocText when_text_;
    bool when_default_ = false;
    // This initial value is the default: chooseWhenToTransfer leaves it alone when the keyword is
    // absent.
    int when_ = kOutputOnExit;
    // Entries of the form name=target joined by ';'. The renamed streams come first and the user's
    // remaps after them; checkOutputTargets looks names up in the finished text.
    std::string remaps_;
};

// The order matters. The lists are read before the transfer choice, which may refuse them; tool
// daemon and java files join the inputs before writeFileLists writes them; and the remaps are
// complete before checkOutputTargets applies them.
int SubmitHash::FileTransferSteps::run() {
    // The steps below add to this total, so without the reset a second run on the same engine
    // would include the files of the first.
    h_.transferInputSizeKb = 0;
    if (!readInputList()) return h_.abortCode;
    readOutputList();
    // The choice is settled by these four steps before writeTransferChoice records it, so a
    // refused combination leaves neither of the two settings written by this run.
    if (!chooseShouldTransfer() || !refuseListsWithoutTransfer() || !chooseWhenToTransfer() ||
        !reconcileShouldAndWhen()) {
        return h_.abortCode;
    }
    writeTransferChoice();
    if (should_ != kShouldTransferNo) {
        addToolDaemonInputs();
        if (!addJavaInputs()) return h_.abortCode;
    }
    renameStandardStreams();
    if (!writeFileLists() || !addUserRemaps() || !checkOutputTargets()) return h_.abortCode;
    writeSizeLimits();
    return h_.abortCode;
}

// The input list (an MPI job's library added from the search path), checked
// and counted with the standard input.
bool SubmitHash::FileTransferSteps::readInputList() {
    read_file_list(h_, "transfer_input_files", "TransferInputFiles", inputs_);
    if (h_.jobUniverse == kUniverseMpi && !inputs_.contains("mpich.dll")) {
        // Noted before the search, so it is on record even when the library is not found and the
        // step stops.
        h_.noteOutsideRead();  // the search path and its files
        std::string found;
        if (!find_on_search_path("mpich.dll", found)) {
            h_.addError(stderr,
                        "Varkel cannot find the \"mpich.dll\" file it needs to run your MPI job.\nPlease specify the "
                        "full path to this file in the \"transfer_input_files\"\nsetting in your submit description "
                        "file.\n");
            return stop();
        }
        inputs_.append(found.c_str());
    }
    // The check reports a bad file through abortCode and not through its count, hence the separate
    // test after it.
    inputs_given_ = h_.checkInputFileList(inputs_, h_.transferInputSizeKb) > 0;
    if (h_.abortCode) return false;
    bool transfer_in = true;
    // A missing TransferIn counts as true: the size of the standard input is left out only when
    // the attribute is there and false.
    if (!h_.jobBool("TransferIn", transfer_in) || transfer_in) {
        std::string in;
        if (h_.jobString("In", in)) h_.transferInputSizeKb += h_.diskUsageKb(in.c_str());
    }
    return true;
}

// The output list, each entry through the network-path check.
void SubmitHash::FileTransferSteps::readOutputList() {
    const ListKeyword output_keyword = read_file_list(h_, "transfer_output_files", "TransferOutputFiles", outputs_);
    if (output_keyword == kListAbsent) return;
    // With `transfer_output_files = ""` the list has no entries but counts as given, so
    // writeFileLists records an empty TransferOutput.
    outputs_given_ = output_keyword == kListExplicitlyEmpty || !outputs_.isEmpty();
    // The check gets a modifiable copy of each entry, and whatever it leaves there is what gets
    // listed. The results are gathered in a second list so that outputs_ is not changed while it
    // is being walked.
    StringList checked(nullptr, ",");
    outputs_.rewind();
    while (const char* item = outputs_.next()) {
        MyString entry(item);
        h_.checkNetworkPath(entry);
        checked.append(entry.c_str());
    }
    outputs_.removeAll();
    checked.rewind();
    while (const char* item = checked.next()) outputs_.append(item);
}

// Whether files are transferred: given, else the configured default, else
// IF_NEEDED.
bool SubmitHash::FileTransferSteps::chooseShouldTransfer() {
    should_text_.reset(h_.expandedValue("ShouldTransferFiles", "should_transfer_files"));
    // Must be taken before the text is refilled from the configuration, or a configured value
    // would look like one the user gave.
    should_default_ = !should_text_;
    should_ = should_transfer_value(should_text_.get());
    if (should_default_) {
        should_text_.reset(h_.configValue("SUBMIT_DEFAULT_SHOULD_TRANSFER_FILES"));
        should_ = should_transfer_value(should_text_.get());
        // A configured value that is missing or not recognised falls back quietly to IF_NEEDED,
        // while a bad value in the description stops the submit.
        if (should_ < 0) {
            should_ = kShouldTransferIfNeeded;
            // The text is filled in as well as the value because reconcileShouldAndWhen builds its
            // message from it and must not meet a null. It is a strdup copy since MallocText owns
            // what it holds.
            should_text_.reset(strdup("IF_NEEDED"));
        }
    } else if (should_ < 0) {
        print_wrapped(std::string("\nERROR: invalid value (\"") + should_text_.get() + "\") for " +
                      "ShouldTransferFiles" + ".  Please either specify \"YES\", \"NO\", or " +
                      "\"IF_NEEDED\" and try again.");
        return stop();
    }
    return true;
}

bool SubmitHash::FileTransferSteps::refuseListsWithoutTransfer() {
    // An explicitly empty output list is refused as well, because it counts as given.
    if (should_ != kShouldTransferNo || (!inputs_given_ && !outputs_given_)) return true;
    std::string text = "\nERROR: you specified files you want Varkel to transfer via \"";
    if (inputs_given_) {
        text += "transfer_input_files";
        text += outputs_given_ ? "\" and \"transfer_output_files\"," : "\",";
    } else {
        text += "transfer_output_files\",";
    }
    text += " but you disabled should_transfer_files.";
    print_wrapped(text);
    return stop();
}

bool SubmitHash::FileTransferSteps::chooseWhenToTransfer() {
    when_text_.reset(h_.expandedValue("WhenToTransferOutput", "when_to_transfer_output"));
    when_default_ = !when_text_;
    // when_ stays ON_EXIT and when_text_ stays null, so later messages have to use the literal
    // "ON_EXIT" for the default.
    if (when_default_) return true;
    when_ = value_of_name(kOutputTimeNames, when_text_.get());
    if (when_ >= 0) return true;
    print_wrapped(std::string("\nERROR: invalid value (\"") + when_text_.get() + "\") for " + "WhenToTransferOutput" +
                  ".  Please either specify \"ON_EXIT\", or " + "\"ON_EXIT_OR_EVICT\" and try again.");
    return stop();
}

// The two settings must agree; an IF_NEEDED that was not given becomes YES
// beside ON_EXIT_OR_EVICT.
bool SubmitHash::FileTransferSteps::reconcileShouldAndWhen() {
    // With an explicit NO and no word on the output time, the time follows as NONE. This has to be
    // tested first, since the ON_EXIT default would otherwise fail the next comparison.
    if (!should_default_ && when_default_ && should_ == kShouldTransferNo) {
        when_ = kOutputNone;
    } else if ((should_ == kShouldTransferNo) != (when_ == kOutputNone)) {
        // Reached when exactly one of the two settings says that nothing is transferred: should
        // YES with when NONE, or should NO with when ON_EXIT.
        print_wrapped(std::string("\nERROR: ") + "WhenToTransferOutput" + " specified as \"" +
                      (when_default_ ? "ON_EXIT" : when_text_.get()) + "\"" + " yet " + "ShouldTransferFiles" +
                      " defined as \"" + should_text_.get() + "\".  Please remove this contradiction from " +
                      "your submit file and try again.");
        return stop();
    } else if (when_ == kOutputOnExitOrEvict && should_ == kShouldTransferIfNeeded) {
        // So `when_to_transfer_output = ON_EXIT_OR_EVICT` alone yields YES when the default is
        // IF_NEEDED, while the same line beside a written IF_NEEDED stops the submit.
        if (!should_default_) {
            print_wrapped(kEvictWithIfNeeded);
            return stop();
        }
        should_ = kShouldTransferYes;
    }
    return true;
}

void SubmitHash::FileTransferSteps::writeTransferChoice() {
    // The value is written by its first name and not as typed: "true" and "always" are both
    // recorded as "YES".
    h_.writeJobString("ShouldTransferFiles", name_of_value(kShouldTransferNames, should_));
    if (should_ != kShouldTransferNo) h_.writeJobString("WhenToTransferOutput", name_of_value(kOutputTimeNames, when_));
    // For NO and IF_NEEDED the job may use files in place on a machine of the same file system
    // domain, so the domain is recorded. With YES it plays no part.
    if (should_ != kShouldTransferYes) {
        MallocText domain(h_.configValue("FILESYSTEM_DOMAIN"));
        if (domain) h_.writeJobString("FileSystemDomain", domain.get());
    }
}

// The tool daemon's program and input travel with the job.
void SubmitHash::FileTransferSteps::addToolDaemonInputs() {
    if (h_.toolDaemonCmd == nullptr && h_.toolDaemonInput == nullptr) return;
    // A name found anywhere in the listed text counts as listed, even as
    // part of a longer name.
    std::string listed;
    // An absent attribute leaves the text empty, and the first file added then goes in without a
    // leading comma.
    h_.jobString("TransferInput", listed);
    std::string list = listed;
    // The given input list replaces TransferInput below: the files go into
    // it too, or the tool daemon would start without them.
    const std::string given = joined(inputs_);
    for (const char* file : {h_.toolDaemonCmd, h_.toolDaemonInput}) {
        if (file == nullptr || listed.find(file) != std::string::npos) continue;
        h_.transferInputSizeKb += h_.diskUsageKb(file);
        list += (list.empty() ? "" : ",") + std::string(file);
        if (inputs_given_ && given.find(file) == std::string::npos) inputs_.append(file);
    }
    // Written only if a file was added, so a list that already names both files is left as it
    // stands.
    if (list != listed) h_.writeJobString("TransferInput", list.c_str());
}

// A java job's program and jar files travel as inputs; java itself runs.
bool SubmitHash::FileTransferSteps::addJavaInputs() {
    if (h_.jobUniverse != kUniverseJava) return true;
    // The program has to be listed as an input because Cmd is overwritten with "java" further
    // down, after which the job would no longer carry it.
    if (MallocText executable{h_.expandedValue("executable", "Cmd")}) inputs_.append(executable.get());
    if (MallocText jars{h_.expandedValue("jar_files", "JarFiles")}) {
        StringList jar_list(jars.get(), ",");
        jar_list.rewind();
        while (const char* jar = jar_list.next()) inputs_.append(jar);
    }
    // Every listed file is checked and counted again here, the files
    // counted above included.
    if (h_.checkInputFileList(inputs_, h_.transferInputSizeKb) > 0) inputs_given_ = true;
    if (h_.abortCode) return false;
    h_.writeJobString("Cmd", "java");
    // Cmd now names java itself, which is not a file to send along; the user's program already
    // travels as an input.
    h_.writeJobBool("TransferExecutable", false);
    return true;
}

// Older job queues (and remote submissions) get the standard streams under
// fixed names, remapped back to the paths given.
void SubmitHash::FileTransferSteps::renameStandardStreams() {
    const VersionStamp& target = submit_target_stamp(h_.targetVersion);
    // Two separate roads lead to the renaming. A target older than 7.7.2 needs it when files are
    // transferred and the universe is neither standard nor grid; a remote submission gets it
    // whatever the version, universe or transfer choice.
    if (!((!target.builtSinceVersion(7, 7, 2) && should_ != kShouldTransferNo && h_.jobUniverse != kUniverseStandard &&
           h_.jobUniverse != kUniverseGrid) ||
          h_.isRemoteSubmit)) {
        return;
    }
    std::string out;
    h_.jobString("Out", out);
    // The first pass of the loop may overwrite Out with the fixed name, so the original path is
    // saved for comparison with Err in the second pass.
    const std::string given_out = out;
    struct StreamRename {
        const char* file_attribute;
        const char* stream_attribute;
    };
    for (const StreamRename& row : {StreamRename{"Out", "StreamOut"}, StreamRename{"Err", "StreamErr"}}) {
        std::string path;
        h_.jobString(row.file_attribute, path);
        bool streamed = false;
        h_.jobBool(row.stream_attribute, streamed);
        // A stream keeps its name when it is unset, has no directory part, is /dev/null or is
        // streamed.
        if (path.empty() || path == path_basename(path.c_str()) || path == "/dev/null" || streamed) continue;
        // When Err has the same path as Out it also becomes _varkel_stdout, so both streams still
        // end up in one file.
        const char* name =
            std::strcmp(row.file_attribute, "Out") == 0 || path == given_out ? "_varkel_stdout" : "_varkel_stderr";
        h_.writeJobString(row.file_attribute, name);
        // For Out "logs/a.out" and Err "logs/a.err" the text grows to
        // "_varkel_stdout=logs/a.out;_varkel_stderr=logs/a.err".
        remaps_ += (remaps_.empty() ? "" : ";") + std::string(name) + "=" + escape_remap_target(path);
    }
}

// The lists when files travel; without transfer, a request to transfer the
// executable is an error.
bool SubmitHash::FileTransferSteps::writeFileLists() {
    if (should_ != kShouldTransferNo) {
        // This replaces the whole attribute, including what addToolDaemonInputs wrote to it, which
        // is why that step adds its files to inputs_ too.
        if (inputs_given_) h_.writeJobString("TransferInput", joined(inputs_).c_str());
        if (outputs_given_) h_.writeJobString("TransferOutput", joined(outputs_).c_str());
        return true;
    }
    MallocText transfer_executable(h_.expandedValue("transfer_executable", "TransferExecutable"));
    const int universe = h_.jobUniverse;
    // Only the first letter is looked at: a value that starts with F or f passes as "false", and
    // anything else counts as a request to transfer. Grid, java and vm jobs are exempt.
    if (transfer_executable && universe != kUniverseGrid && universe != kUniverseJava && universe != kUniverseVm &&
        transfer_executable.get()[0] != 'F' && transfer_executable.get()[0] != 'f') {
        print_wrapped(kTransferExecutableWithoutTransfer);
        return stop();
    }
    return true;
}

bool SubmitHash::FileTransferSteps::addUserRemaps() {
    if (MallocText user_remaps{h_.expandedValue("transfer_output_remaps", "TransferOutputRemaps")}) {
        const std::string text = user_remaps.get();
        // The length test comes first because a lone quote character would pass as both the
        // opening and the closing one.
        if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
            h_.addError(stderr, "transfer_output_remaps must be a quoted string, not: %s\n", text.c_str());
            return stop();
        }
        // The outer quotes are dropped and the rest is taken as it is, escapes included: "a=b"
        // with its quotes is 5 characters, and the 3 from index 1 are kept.
        remaps_ += (remaps_.empty() ? "" : ";") + text.substr(1, text.size() - 2);
    }
    if (!remaps_.empty()) h_.writeJobString("TransferOutputRemaps", remaps_.c_str());
    return true;
}

// Each output file can be written where it lands (never truncated here).
bool SubmitHash::FileTransferSteps::checkOutputTargets() {
    outputs_.rewind();
    while (const char* item = outputs_.next()) {
        const char* base = path_basename(item);
        // An entry with an empty base name gives no file name to open, so it is passed over.
        if (base[0] == '\0') continue;
        MyString target_name;
        // The list entry "res/x.dat" is looked up as "x.dat": with the remap "x.dat=/data/x1" the
        // file /data/x1 is checked, and without one plain "x.dat" is, as the directory part is not
        // kept.
        if (remap_file_name(remaps_.c_str(), base, target_name) != 1) target_name = base;
        if (h_.checkOpen(SFR_OUTPUT, target_name.c_str(), SUBMIT_OPEN_WRITE) != 0) return false;
    }
    return true;
}

void SubmitHash::FileTransferSteps::writeSizeLimits() {
    for (const char* key : {"max_transfer_input_mb", "max_transfer_output_mb"}) {
        // Index 13 is the first letter after "max_transfer_", 'i' for input and 'o' for output.
        // Changing the prefix of these keys means changing the index.
        const char* attribute = key[13] == 'i' ? "MaxTransferInputMB" : "MaxTransferOutputMB";
        MallocText value(h_.expandedValue(key, attribute));
        // writeJobExpr returns nonzero on failure, the reverse of writeJobString. A failure skips
        // the remaining limit, and run then returns the engine's abortCode.
        if (value && h_.writeJobExpr(attribute, value.get())) return;
    }
}

int SubmitHash::applyFileTransfer() {
    if (abortCode) return abortCode;
    // The steps object is new for each call, so lists, flags and remaps do not carry over from one
    // job to the next.
    return FileTransferSteps(*this).run();
}

int SubmitHash::expandTransferInput() {
    if (abortCode || !isRemoteSubmit) return abortCode;
    std::string input;
    // Works on the attribute in the job's record and not on the keyword, so the files added for
    // java or the tool daemon are expanded too if they were recorded before. A job without the
    // attribute has nothing to do.
    if (!proc_record_->LookupString("TransferInput", input)) return abortCode;
    // Has to come before the expansion, which takes JobIwd as its base directory.
    if (resolveInitialDir() != 0) {
        abortCode = 1;
        return abortCode;
    }
    std::string expanded;
    std::string error;
    if (!expandInputFileList(input.c_str(), JobIwd.c_str(), expanded, error)) {
        print_wrapped("\n" + error + "\n");
        abortCode = 1;
        return abortCode;
    }
    // An unchanged list is not written again, which keeps the job's delta free of a needless
    // entry.
    if (expanded != input) {
        dprintf(D_FULLDEBUG, "Expanded input file list: %s\n", expanded.c_str());
        job_delta_->assignString("TransferInput", expanded.c_str());
    }
    return abortCode;
}

namespace {

struct CopyRow {
    const char* key;
    const char* alias;  // also the attribute
};

// Copies keywords to string attributes in row order. An absent keyword writes nothing, and the
// first failure ends the run, so later rows are not written.
int copy_string_rows(SubmitHash& hash, std::initializer_list<CopyRow> rows) {
    for (const CopyRow& row : rows) {
        // Tested before each row, so an error from an earlier keyword step, or from expanding the
        // previous row, stops the copying as well.
        if (hash.abortCode) return hash.abortCode;
        MallocText value(hash.expandedValue(row.key, row.alias));
        if (value && !hash.writeJobString(row.alias, value.get())) return hash.abortCode;
    }
    return hash.abortCode;
}

// Written from the keyword, else the configuration key, else the built-in text.
int write_buffer_setting(SubmitHash& hash, const char* key, const char* alias, const char* config_key,
                         const char* builtin) {
    MallocText value(hash.expandedValue(key, alias));
    if (!value) value.reset(hash.configValue(config_key));
    // Unlike the plain copies this writes the attribute in any case, as the built-in text stands
    // in when neither the keyword nor the configuration gives a value.
    return hash.writeJobExpr(alias, value ? value.get() : builtin);
}

}  // namespace

int SubmitHash::applyFileRemaps() {
    if (abortCode) return abortCode;
    for (const CopyRow& row : {CopyRow{"file_remaps", "FileRemaps"}, CopyRow{"buffer_files", "BufferFiles"}}) {
        MallocText value(expandedValue(row.key, row.alias));
        // These two are written as expressions, unlike the rows of copy_string_rows, so the text
        // must be valid as one. Nonzero means the write failed.
        if (value && writeJobExpr(row.alias, value.get())) return abortCode;
    }
    if (write_buffer_setting(*this, "buffer_size", "BufferSize", "DEFAULT_IO_BUFFER_SIZE", "524288")) return abortCode;
    // The result needs no test here because nothing follows but the return of abortCode.
    write_buffer_setting(*this, "buffer_block_size", "BufferBlockSize", "DEFAULT_IO_BUFFER_BLOCK_SIZE", "32768");
    return abortCode;
}

int SubmitHash::applyFetchFiles() { return copy_string_rows(*this, {{"fetch_files", "FetchFiles"}}); }
int SubmitHash::applyCompressFiles() { return copy_string_rows(*this, {{"compress_files", "CompressFiles"}}); }
int SubmitHash::applyAppendFiles() { return copy_string_rows(*this, {{"append_files", "AppendFiles"}}); }
int SubmitHash::applyLocalFiles() { return copy_string_rows(*this, {{"local_files", "LocalFiles"}}); }
int SubmitHash::applyOutputDestination() {
    return copy_string_rows(*this, {{"output_destination", "OutputDestination"}});
}
int SubmitHash::applyRemoteInitialDir() { return copy_string_rows(*this, {{"remote_initialdir", "RemoteIwd"}}); }

int SubmitHash::applyFileEncryption() {
    // The rows are independent settings; the same file may be named in an encrypt list and a
    // dont_encrypt list without any check here.
    return copy_string_rows(*this, {{"encrypt_input_files", "EncryptInputFiles"},
                                    {"encrypt_output_files", "EncryptOutputFiles"},
                                    {"dont_encrypt_input_files", "DontEncryptInputFiles"},
                                    {"dont_encrypt_output_files", "DontEncryptOutputFiles"}});
}

int SubmitHash::applyEncryptExecuteDir() {
    if (abortCode) return abortCode;
    const bool encrypt = boolValue("encrypt_execute_directory", "EncryptExecuteDirectory", false);
    // Tested again because reading the keyword can itself fail, and the value returned then must
    // not reach the job.
    if (abortCode) return abortCode;
    // Written even when false, so the job states the setting whether or not the description
    // mentions it.
    writeJobBool("EncryptExecuteDirectory", encrypt);
    return abortCode;
}
