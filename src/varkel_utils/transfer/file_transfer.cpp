// FileTransfer: the transfer object, its set-up from a job record and the
// engine slot (see the header).
#include "varkel_utils/transfer/file_transfer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>
#include <utility>

#include "platform/seam.h"
#include "platform/ascii_text.h"
#include "varkel_utils/access/perm.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/version_stamp.h"
#include "varkel_utils/transfer/input_list_expansion.h"
#include "varkel_utils/transfer/spooled_job_files.h"

namespace {

// Sets up a FileTransfer from a job record and hands its transfers to the engine installed in the
// process. SimpleInit copies the record and runs its steps in a fixed order, passing an InitState
// along: inputs are listed before the proxy and executable are added to them, and the spool is
// located before the executable and outputs are chosen. For an upload, chooseFilesToSend picks the
// lists, and runEngine packs the choice into a plan with the paths, limits, remaps and peer
// version. The engine and the blocking flag are shared by the whole process, while lists, paths
// and the result record belong to the object.
Seam<std::shared_ptr<FileTransferEngine>, SeamSync::kLocked>& installed_engine() {
    static Seam<std::shared_ptr<FileTransferEngine>, SeamSync::kLocked> engine;
    return engine;
}

std::shared_ptr<FileTransferEngine> current_engine() { return installed_engine().get(); }

std::atomic<bool> g_server_should_block{true};

constexpr int64_t kBytesPerMegabyte = 1048576;

// kTooLong is kept apart from kMissing because several attributes may be absent, while an overlong
// one ends the set-up.
enum class Lookup { kMissing, kFound, kTooLong };

// A string attribute that the object keeps as one path: a text longer than
// the fixed bound is refused, never cut, since a cut path names another one.
Lookup lookup_bounded(const compat_lodax::Lodax& job, const char* name, std::string& out,
                      size_t bound = kFileTransferMaxPathText) {
    std::string value;
    if (!job.LookupString(name, value)) return Lookup::kMissing;
    // The bound itself is still accepted: with the default, 10239 characters pass and 10240 are
    // refused. out changes only on kFound, so a refused text leaves the old value in place.
    if (value.size() > bound) {
        dprintf(D_ALWAYS, "FileTransfer::SimpleInit: %s in the job record is longer than %d characters\n", name,
                static_cast<int>(bound));
        return Lookup::kTooLong;
    }
    out = std::move(value);
    return Lookup::kFound;
}

// Null means that the lookup found no string, which is different from an empty list. listOutputs
// relies on this to decide whether the job named its outputs.
std::unique_ptr<StringList> list_attribute(const compat_lodax::Lodax& job, const char* name, const char* delims) {
    std::string value;
    if (!job.LookupString(name, value)) return nullptr;
    return std::make_unique<StringList>(value.c_str(), delims);
}

// The result is not null, so later steps can use the input and encryption lists without a check.
std::unique_ptr<StringList> list_or_empty(const compat_lodax::Lodax& job, const char* name) {
    std::unique_ptr<StringList> list = list_attribute(job, name, ",");
    return list ? std::move(list) : std::make_unique<StringList>(nullptr, ",");
}

std::string joined(const StringList& list) {
    // The text comes back as a buffer the caller must free, so it is copied into a string first;
    // null becomes an empty string.
    char* text = list.print_to_string(",");
    const std::string out = text ? text : "";
    std::free(text);
    return out;
}

// A file the job names among its inputs: added unless it is the null file
// or already listed.
void add_named_input(StringList& list, const std::string& name) {
    if (!is_null_file_name(name.c_str()) && !list.contains(name.c_str())) list.append(name.c_str());
}

// Adds the name to the list, making the list when absent; never twice.
void add_unique(std::unique_ptr<StringList>& list, const char* name, const char* delims) {
    // delims matters only when the list is made here; an existing list keeps the delimiters it was
    // built with. addOutputFile passes blank and comma, for example, but a list from listOutputs
    // was made with a comma alone.
    if (!list) list = std::make_unique<StringList>(nullptr, delims);
    if (!list->contains(name)) list->append(name);
}

// Whether the path lies in the spool directory; no spool holds nothing.
bool in_spool_directory(const std::string& path, const std::string& spool) {
    // An empty prefix matches any text, so without the first test a missing spool would seem to
    // contain every path.
    return !spool.empty() && starts_with(path, spool);
}

}  // namespace

FileTransferEngine::~FileTransferEngine() = default;

std::shared_ptr<FileTransferEngine> set_file_transfer_engine(std::shared_ptr<FileTransferEngine> engine) {
    return installed_engine().set(std::move(engine));
}

std::shared_ptr<FileTransferEngine> file_transfer_engine() { return current_engine(); }

// Returns 0 so that a method can record the failure and return it in one statement. runEngine
// reports failure as -1 and so ignores this result. The hold codes and the try-again flag are left
// as they were.
int FileTransfer::fail(const std::string& text) {
    info_.success = false;
    info_.in_progress = false;
    info_.error_desc = text;
    dprintf(D_ALWAYS, "FileTransfer: %s\n", text.c_str());
    return 0;
}

// What the steps of SimpleInit read once and share.
struct FileTransfer::InitState {
    // The job's public inputs, when it lists any.
    std::unique_ptr<StringList> public_inputs;
    std::string user_log;
    // Tells a record without a UserLog from one whose UserLog is empty.
    bool has_user_log = false;
    // The configured spool (read on the server side only).
    std::string spool_root;
    int cluster = 0;
};

int FileTransfer::SimpleInit(const compat_lodax::Lodax* job, bool want_check_perms, bool is_server, ReliSock* sock,
                             priv_state priv, bool use_file_catalog, bool is_spool) {
    if (!job) return fail("no job record to transfer the files of");
    // The copy is taken before the initialised_ test, so a later call swaps the record while the
    // lists and paths derived from the first one stay. After a failed set-up initialised_ is still
    // false, and the next call runs the steps again.
    job_ = std::make_unique<compat_lodax::Lodax>(*job);
    if (initialised_) return 1;

    user_is_server_ = is_server;
    dprintf(D_FULLDEBUG, "entering FileTransfer::SimpleInit\n");
    use_file_catalog_ = use_file_catalog;
    desired_priv_state_ = priv;
    // PRIV_UNKNOWN stands for no change of privilege being wanted.
    want_priv_change_ = priv != PRIV_UNKNOWN;
    simple_sock_ = sock;

    InitState state;
    // The permission object has to exist before chooseExecutable, which consults it about the
    // job's command.
    if (!readIwd() || (want_check_perms && !makeOwnerPermissions())) return 0;
    if (!listInputs(state, is_spool) || !readUserLogProxyAndDestination(state)) return 0;
    // Fills spool_root, cluster and spool_space_, which both steps on the next line read; run
    // later, they would act as if there were no spool.
    locateSpool(state);
    if (!chooseExecutable(state) || !listOutputs(state)) return 0;
    finishSimpleInit(state);
    initialised_ = true;
    return 1;
}

bool FileTransfer::readIwd() {
    switch (lookup_bounded(*job_, "Iwd", iwd_)) {
        case Lookup::kFound: return true;
        case Lookup::kMissing:
            dprintf(D_FULLDEBUG, "FileTransfer::SimpleInit: Job Ad did not have an iwd!\n");
            return false;
        case Lookup::kTooLong: return false;
    }
    return false;
}

// The check of what the job's owner may read and write.
bool FileTransfer::makeOwnerPermissions() {
    std::string owner, domain;
    if (lookup_bounded(*job_, "Owner", owner) != Lookup::kFound) {
        dprintf(D_FULLDEBUG, "FileTransfer::SimpleInit: Job Ad did not have an owner!\n");
        return false;
    }
    // A missing domain is fine and is passed on as null; only a text over 79 characters stops the
    // set-up.
    if (lookup_bounded(*job_, "NTDomain", domain, 79) == Lookup::kTooLong) return false;
    perm_obj_ = std::make_unique<perm>();
    if (!perm_obj_->init(owner.c_str(), domain.empty() ? nullptr : domain.c_str())) {
        // Dropping the object keeps a failed check from being consulted later, since
        // chooseExecutable tests this pointer.
        perm_obj_.reset();
        return false;
    }
    return true;
}

// What goes in: the listed inputs, the public ones, and standard input.
bool FileTransfer::listInputs(InitState& state, bool is_spool) {
    const compat_lodax::Lodax& ad = *job_;
    input_files_ = list_or_empty(ad, "TransferInput");
    // Blanks separate names here as well as commas, unlike in TransferInput, which is split at
    // commas.
    state.public_inputs = list_attribute(ad, "PublicInputFiles", " ,");
    if (state.public_inputs) {
        state.public_inputs->rewind();
        while (const char* name = state.public_inputs->next()) {
            // Names already among the inputs are not added again, and case is ignored in that
            // test.
            if (!input_files_->containsNoCase(name)) input_files_->append(name);
        }
    }
    std::string name;
    const Lookup stdin_found = lookup_bounded(ad, "In", name);
    // A job without standard input is fine; only a path over the bound ends the set-up.
    if (stdin_found == Lookup::kTooLong) return false;
    if (stdin_found == Lookup::kFound) add_named_input(*input_files_, name);
    // A spool takes files, never URLs: the daemon cannot fetch for us.
    if (!user_is_server_ && simple_init_ && is_spool) {
        input_files_->rewind();
        while (const char* entry = input_files_->next()) {
            // removeCurrent drops the entry next() has just returned, so the walk continues
            // without a restart.
            if (url_scheme_end(entry)) input_files_->removeCurrent();
        }
        dprintf(D_FULLDEBUG, "Input files: %s\n", joined(*input_files_).c_str());
    }
    return true;
}

// Must follow listInputs, because the proxy is added to input_files_, which that step creates. The
// log, the proxy and the destination may each be absent, but one that is too long fails the
// set-up.
bool FileTransfer::readUserLogProxyAndDestination(InitState& state) {
    const compat_lodax::Lodax& ad = *job_;
    const Lookup user_log_found = lookup_bounded(ad, "UserLog", state.user_log);
    if (user_log_found == Lookup::kTooLong) return false;
    state.has_user_log = user_log_found == Lookup::kFound;
    if (state.has_user_log) user_log_file_ = path_basename(state.user_log.c_str());
    const Lookup proxy_found = lookup_bounded(ad, "x509userproxy", proxy_path_);
    if (proxy_found == Lookup::kTooLong) return false;
    if (proxy_found == Lookup::kFound) add_named_input(*input_files_, proxy_path_);
    const Lookup destination_found = lookup_bounded(ad, "OutputDestination", output_destination_);
    if (destination_found == Lookup::kTooLong) return false;
    if (destination_found == Lookup::kFound) {
        dprintf(D_FULLDEBUG, "FILETRANSFER: using OutputDestination %s\n", output_destination_.c_str());
    }
    return true;
}

// The job's id and, on a server with a spool, its spool directories.
void FileTransfer::locateSpool(InitState& state) {
    const compat_lodax::Lodax& ad = *job_;
    // A client leaves spool_root empty, and the later steps take an empty root to mean there is no
    // spool.
    if (user_is_server_) param_get_string(state.spool_root, "SPOOL");
    int proc = 0;
    ad.LookupIntValue("ClusterId", state.cluster);
    ad.LookupIntValue("ProcId", proc);
    // Cluster 12 and process 3 give "12.3".
    string_printf(job_id_text_, "%d.%d", state.cluster, proc);
    if (user_is_server_ && !state.spool_root.empty()) {
        job_spool_directory_path(&ad, spool_space_);
        // The temporary directory sits beside the final one: /spool/12 gets /spool/12.tmp.
        tmp_spool_space_ = spool_space_ + ".tmp";
    }
}

// The executable: the spooled copy, the job's command, or the fixed name a
// starter-side client receives it under; added to the inputs when it
// travels.
bool FileTransfer::chooseExecutable(const InitState& state) {
    if (!user_is_server_ && !simple_init_) {
        // computeFilesToSend skips names that begin with varkel_exec., so the executable does not
        // travel back as a changed file.
        exec_file_ = "varkel_exec.exe";
        return true;
    }
    const compat_lodax::Lodax& ad = *job_;
    std::string cmd;
    const Lookup cmd_found = lookup_bounded(ad, "Cmd", cmd);
    if (cmd_found == Lookup::kTooLong) return false;
    // A record without a command is no failure; exec_file_ keeps its value and nothing is added to
    // the inputs.
    if (cmd_found != Lookup::kFound) return true;
    std::string spooled;
    if (user_is_server_ && !state.spool_root.empty()) {
        char* path = cluster_spool_executable_path(state.cluster);
        // The spooled copy is used only if this process can read it; otherwise the job's own
        // command is used below. The path buffer belongs to this method and is freed whether or
        // not it was used.
        if (path && ::access(path, R_OK) == 0) spooled = path;
        std::free(path);
    }
    if (!spooled.empty()) {
        exec_file_ = spooled;
    } else {
        // Only a server gets here with simple_init_ false, since such a client has returned above.
        // The check needs the object from makeOwnerPermissions and covers the job's command, not
        // the spooled copy.
        if (!simple_init_ && perm_obj_ && perm_obj_->read_access(cmd.c_str()) != 1) {
            dprintf(D_ALWAYS, "FileTrans: permission denied reading %s\n", cmd.c_str());
            return false;
        }
        exec_file_ = cmd;
    }
    // Starts as true so that a job that does not say otherwise sends its executable.
    bool transfer_executable = true;
    ad.LookupBoolValue("TransferExecutable", transfer_executable);
    const bool public_listed = state.public_inputs && state.public_inputs->containsNoCase(exec_file_.c_str());
    if (transfer_executable && !input_files_->containsNoCase(exec_file_.c_str()) && !public_listed) {
        input_files_->append(exec_file_.c_str());
    }
    return true;
}

// What comes back: the listed outputs, else every new or changed file.
bool FileTransfer::listOutputs(const InitState& state) {
    const compat_lodax::Lodax& ad = *job_;
    output_files_ = list_attribute(ad, "SpooledOutputFiles", ",");
    // SpooledOutputFiles takes precedence; TransferOutput is read only when the first is absent.
    if (!output_files_) output_files_ = list_attribute(ad, "TransferOutput", ",");
    // Decided before the user log is handled below, because add_unique may then create
    // output_files_ and a null pointer would no longer show that the job listed no outputs.
    upload_changed_files_ = !output_files_;

    struct Stream {
        const char* attr;
        const char* streamed_attr;
        std::string* path;
    } streams[] = {{"Out", "StreamOut", &stdout_path_}, {"Err", "StreamErr", &stderr_path_}};
    for (const Stream& s : streams) {
        s.path->clear();
        const Lookup found = lookup_bounded(ad, s.attr, *s.path);
        if (found == Lookup::kTooLong) return false;
        if (found != Lookup::kFound) continue;
        bool streamed = false;
        ad.LookupBoolValue(s.streamed_attr, streamed);
        // A streamed file needs no copy at the end. Without an output list, the scan for changed
        // files is left to find these files, so adding them here would be needless.
        if (!streamed && !upload_changed_files_ && !is_null_file_name(s.path->c_str())) {
            add_unique(output_files_, s.path->c_str(), ",");
        }
    }

    // A user log that lives in the spool travels back with the outputs.
    if (state.has_user_log && !spool_space_.empty()) {
        // A relative log path is taken from the working directory, so it counts as spooled only
        // when that directory is the spool directory itself.
        const bool in_spool = path_is_absolute(state.user_log.c_str())
                                  ? in_spool_directory(state.user_log, spool_space_)
                                  : iwd_ == spool_space_;
        if (in_spool) add_unique(output_files_, state.user_log.c_str(), ",");
    }
    return true;
}

// The encryption lists, the remaps, the plugins, the download bound and
// the catalog of the files present now.
void FileTransfer::finishSimpleInit(const InitState& state) {
    const compat_lodax::Lodax& ad = *job_;
    encrypt_input_files_ = list_or_empty(ad, "EncryptInputFiles");
    encrypt_output_files_ = list_or_empty(ad, "EncryptOutputFiles");
    dont_encrypt_input_files_ = list_or_empty(ad, "DontEncryptInputFiles");
    dont_encrypt_output_files_ = list_or_empty(ad, "DontEncryptOutputFiles");

    // With the working directory inside the spool no remaps are built here, so the job's rename
    // rules do not apply there. For a server the call reads TransferOutputRemaps alone, as the
    // user-log rule is for clients.
    if (user_is_server_ && !in_spool_directory(iwd_, state.spool_root)) InitDownloadFilenameRemaps(&ad);

    {
        // Plugin errors stay in this local stack and do not end the set-up.
        ErrorStack plugin_errors;
        initializePlugins(plugin_errors);
    }

    // A client may bound what a peer sends it.
    if (!user_is_server_) {
        const int64_t megabytes = param_get_int("FILE_TRANSFER_MAX_DOWNLOAD_MB", -1, -1);
        // A setting of 100 becomes 104857600 bytes. A negative setting becomes -1, which means no
        // limit, while 0 remains a limit of zero bytes.
        max_download_bytes_ = megabytes < 0 ? -1 : megabytes * kBytesPerMegabyte;
    }

    long long stage_in_finish = 0;
    // Without StageInFinish the time is 0, and computeFilesToSend then returns before it looks at
    // the directory.
    last_download_time_ = ad.LookupIntValue("StageInFinish", stage_in_finish) ? stage_in_finish : 0;
    // A server with a stage-in time records that time for each file, with size -1; a client passes
    // 0 and so records the files' own times and sizes. last_download_time_ must be set first.
    buildFileCatalog(user_is_server_ ? last_download_time_ : 0);
}

int FileTransfer::InitDownloadFilenameRemaps(const compat_lodax::Lodax* job) {
    dprintf(D_FULLDEBUG, "Entering FileTransfer::InitDownloadFilenameRemaps\n");
    // Starting from empty keeps a repeated call from piling the same rules up twice.
    download_remaps_.clear();
    if (!job) return 1;
    std::string rules;
    if (job->LookupString("TransferOutputRemaps", rules)) addDownloadFilenameRemaps(rules.c_str());
    std::string user_log;
    // Only a log path with a directory part needs a rule. With Iwd /home/u and UserLog logs/a.log
    // the rule is a.log=/home/u/logs/a.log, which sends the bare name to its full place.
    if (!user_is_server_ && job->LookupString("UserLog", user_log) && !user_log.empty() &&
        user_log.find_first_of("/\\") != std::string::npos) {
        std::string full = user_log;
        if (!path_is_absolute(user_log.c_str())) {
            std::string iwd;
            job->LookupString("Iwd", iwd);
            full = iwd + "/" + user_log;
        }
        // A log path the rule syntax cannot carry is logged and left without a rule; the other
        // remaps stand and the result is still 1.
        if (!addDownloadFilenameRemap(path_basename(full.c_str()), full.c_str())) {
            dprintf(D_ALWAYS, "FileTransfer: the user log %s cannot be written as a remap rule; it is not remapped\n",
                    full.c_str());
        }
    }
    if (!download_remaps_.empty()) {
        dprintf(D_FULLDEBUG, "FileTransfer: output file remaps: %s\n", download_remaps_.c_str());
    }
    return 1;
}

namespace {

// A field of a remap rule as the rule syntax reads it back: the field's own
// delimiter escaped with a backslash.  False when no writing gives the text
// back: the syntax drops tabs and line feeds and blanks at the ends, and a
// backslash at the end would escape the delimiter that follows.
bool escaped_remap_field(const char* text, char delimiter, std::string& out) {
    const std::string field = text ? text : "";
    if (field.find_first_of("\t\n") != std::string::npos) return false;
    if (!field.empty() && (ascii_isspace(static_cast<unsigned char>(field.front())) ||
                           ascii_isspace(static_cast<unsigned char>(field.back())) || field.back() == '\\')) {
        return false;
    }
    out.clear();
    for (const char c : field) {
        // Only the field's own delimiter is escaped: as a source, a=b;c becomes a\=b;c, while as a
        // target it becomes a=b\;c.
        if (c == delimiter) out += '\\';
        out += c;
    }
    return true;
}

}  // namespace

bool FileTransfer::addDownloadFilenameRemap(const char* source_name, const char* target_path) {
    std::string source, target;
    // Both fields are checked before anything is appended, so a refused rule leaves
    // download_remaps_ unchanged.
    if (!escaped_remap_field(source_name, '=', source) || !escaped_remap_field(target_path, ';', target)) return false;
    if (!download_remaps_.empty()) download_remaps_ += ';';
    download_remaps_ += source;
    download_remaps_ += '=';
    download_remaps_ += target;
    return true;
}

void FileTransfer::addDownloadFilenameRemaps(const char* rules) {
    if (!download_remaps_.empty()) download_remaps_ += ';';
    // The text is already in rule syntax and may hold several rules, so it is appended as it
    // stands; escaping it would turn its separators into parts of names.
    download_remaps_ += rules ? rules : "";
}

void FileTransfer::rememberPeerVersion(const char* version) {
    // The text is kept as well as the flags because runEngine passes it on in the plan.
    peer_version_ = version ? version : "";
    applyPeerVersion(VersionStamp(version, nullptr, nullptr));
}

void FileTransfer::applyPeerVersion(const VersionStamp& peer) {
    peer_does_permissions_ = peer.builtSinceVersion(6, 7, 7);
    // Delegation needs both a recent enough peer and a setting that allows it, which is on by
    // default.
    peer_takes_delegated_proxy_ =
        peer.builtSinceVersion(6, 7, 19) && param_get_bool("DELEGATE_JOB_GSI_CREDENTIALS", true);
    peer_sends_transfer_ack_ = peer.builtSinceVersion(6, 7, 20);
    if (!peer_sends_transfer_ack_) {
        dprintf(D_FULLDEBUG,
                "FileTransfer: peer (version %d.%d.%d) does not support transfer ack.  Will use older (unreliable) "
                "protocol.\n",
                peer.major(), peer.minor(), peer.subminor());
    }
    peer_does_go_ahead_ = peer.builtSinceVersion(6, 9, 5);
    peer_understands_directories_ = peer.builtSinceVersion(7, 5, 4);
    // Reversed against the other flags: true for peers older than 7.6.0, false from there on.
    send_user_log_ = !peer.builtSinceVersion(7, 6, 0);
    peer_sends_transfer_info_ = peer.builtSinceVersion(8, 1, 0);
}

void FileTransfer::setSecuritySession(const char* session_id) { security_session_ = session_id ? session_id : ""; }

void FileTransfer::setTransferQueueContact(const char* contact) { transfer_queue_contact_ = contact ? contact : ""; }

bool FileTransfer::setServerContact(const char* key, const char* address) {
    // Null leaves the stored value alone, so the key or the address can be changed by itself.
    if (key) transfer_key_ = key;
    if (address) transfer_sock_ = address;
    return true;
}

// Stores the new value and returns the old one in a single atomic step, so a caller can put the
// earlier setting back.
bool FileTransfer::setServerBlocking(bool block) { return g_server_should_block.exchange(block); }

bool FileTransfer::serverShouldBlock() { return g_server_should_block; }

bool FileTransfer::addExceptionFile(const char* name) {
    // A null name is ignored and still answers true.
    if (name) add_unique(exception_files_, name, " ,");
    return true;
}

bool FileTransfer::addOutputFile(const char* name) {
    if (name) add_unique(output_files_, name, " ,");
    return true;
}

void FileTransfer::chooseFilesToSend() {
    // Must run first, since it clears the three pointers and sets them only when it finds files to
    // send. Null afterwards means that the scan did not apply or chose nothing.
    computeFilesToSend();
    if (files_to_send_) return;
    // A client set up by SimpleInit sends the job's inputs; in the other cases the outputs go
    // back. The pointers borrow lists the object owns, so nothing is copied or freed here.
    const bool inputs = simple_init_ && !user_is_server_;
    files_to_send_ = inputs ? input_files_.get() : output_files_.get();
    encrypt_files_ = inputs ? encrypt_input_files_.get() : encrypt_output_files_.get();
    dont_encrypt_files_ = inputs ? dont_encrypt_input_files_.get() : dont_encrypt_output_files_.get();
}

int FileTransfer::runEngine(bool download, int64_t* total_bytes, ReliSock* sock) {
    *total_bytes = -1;
    // Holding a shared pointer of its own keeps the engine alive through this transfer, even if
    // another one is installed meanwhile.
    const std::shared_ptr<FileTransferEngine> engine = current_engine();
    if (!engine) {
        fail("no file-transfer engine is available in this program");
        return -1;
    }
    // The plan borrows the record, the socket, the file list and this object by raw pointer, so it
    // must not outlive them.
    FileTransferPlan plan;
    plan.job = job_.get();
    plan.sock = sock;
    plan.client_download = download && !user_is_server_;
    plan.spool_upload = !download && !user_is_server_;
    // An upload sends what chooseFilesToSend left here, so the choice must be made before this
    // call.
    plan.files_to_send = download ? nullptr : files_to_send_;
    plan.iwd = iwd_;
    plan.download_remaps = download_remaps_;
    plan.peer_version = peer_version_;
    plan.max_upload_bytes = max_upload_bytes_;
    plan.max_download_bytes = max_download_bytes_;
    // The engine writes into info_ directly, so hold codes it sets are still there after a
    // failure.
    plan.report = &info_;
    plan.transfer = this;
    int64_t bytes = 0;
    std::string error;
    const bool ok =
        download ? engine->download(plan, bytes, error) : engine->upload(plan, final_transfer_, bytes, error);
    // Stored before the result is tested, so a failed transfer still tells how much moved.
    info_.bytes = bytes;
    *total_bytes = bytes;
    if (!ok) {
        // Unlike fail, this path leaves in_progress as it is.
        info_.success = false;
        info_.error_desc = error;
        dprintf(D_ALWAYS, "FileTransfer: %s\n", error.c_str());
        return -1;
    }
    return 0;
}

bool FileTransfer::hasEngine() { return current_engine() != nullptr; }

void FileTransfer::initializePlugins(ErrorStack& errors) {
    // A fresh table drops earlier mappings, so a repeated call does not mix old plugins with new
    // ones.
    plugins_ = TransferPluginTable();
    plugins_.initializePlugins(errors);
    plugins_supported_ = plugins_.pluginsSupported();
}

int FileTransfer::InvokeMultipleFileTransferPlugin(ErrorStack& errors, const std::string& plugin_path,
                                                   const std::string& batch_text, const std::string& proxy_path) const {
    // An empty record made on first use, so the plugin call gets a valid reference even before
    // SimpleInit has stored a job.
    static const compat_lodax::Lodax no_job;
    return plugins_.InvokeMultipleFileTransferPlugin(errors, job_ ? *job_ : no_job, plugin_path, batch_text,
                                                     proxy_path);
}

int FileTransfer::recordTransferStatistics(compat_lodax::Lodax& stats) const {
    static const compat_lodax::Lodax no_job;
    return plugins_.recordTransferStatistics(stats, job_ ? *job_ : no_job);
}

bool FileTransfer::expandInputFileList(const char* input, const char* iwd, std::string& out, std::string& error) {
    // The leading :: picks the free function; without it the name would find this member and call
    // itself without end.
    return ::expandInputFileList(input, iwd, out, error);
}

bool FileTransfer::expandInputFileListInAd(compat_lodax::Lodax& record, std::string& error) {
    return ::expandInputFileListInAd(record, error);
}
