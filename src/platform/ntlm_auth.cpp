// See ntlm_auth.h.  The GSSAPI mechanism glue finds the NTLMSSP mechanism
// through its mechanism configuration (/etc/gss/mech.d); when the
// mechanism is absent every acquisition answers GSS_S_BAD_MECH, which
// `ntlm_can_start` and the start calls report as "not installed".
#include "platform/ntlm_auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_ntlmssp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ascii_text.h"
#include "platform/host_name.h"
#include "platform/sanitizer.h"
#include "platform/secure_random.h"
#include "platform/internal/store_files.h"
#include "platform/win_error.h"

#if defined(VARKEL_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {

namespace {

// The NTLMSSP mechanism keeps state in the crypto library for the life of
// the process (a library context with its providers, made on first use and
// never freed). The leak checker would report it at every exit of a checked
// build, so what the mechanism allocates inside our calls is not tracked.
#if defined(VARKEL_ADDRESS_SANITIZER)
using MechanismAllocations = __lsan::ScopedDisabler;
#else
struct MechanismAllocations {
    MechanismAllocations() {}
    ~MechanismAllocations() {}
};
#endif

gss_OID_desc g_ntlm_mech = {GSS_NTLMSSP_OID_LENGTH, const_cast<char*>(GSS_NTLMSSP_OID_STRING)};
gss_OID_set_desc g_ntlm_mech_set = {1, &g_ntlm_mech};

// The user file holds at most this much; a larger file is refused.
constexpr std::size_t kMaxUserFileBytes = 4 * 1024 * 1024;

// Serialises the writers of user files within the process.
std::mutex g_file_mutex;

// The environment's value before the first `set_ntlm_user_file`, for the reset.
bool g_saved = false;
bool g_saved_present = false;
std::string g_saved_value;

// Wipes a text that held passwords before it is dropped.
struct SecretText {
    std::string text;
    ~SecretText() { wipe_secret(&text[0], text.size()); }
};

std::string status_text(OM_uint32 code, int type) {
    MechanismAllocations untracked;
    std::string text;
    OM_uint32 more = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc piece = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, code, type, type == GSS_C_MECH_CODE ? &g_ntlm_mech : GSS_C_NO_OID,
                                         &more, &piece)))
            break;
        if (!text.empty()) text += "; ";
        text.append(static_cast<const char*>(piece.value), piece.length);
        gss_release_buffer(&minor, &piece);
    } while (more != 0);
    return text;
}

std::string gss_failure(const char* what, OM_uint32 major, OM_uint32 minor) {
    if (GSS_ROUTINE_ERROR(major) == GSS_S_BAD_MECH) return std::string(what) + ": the NTLM mechanism is not installed";
    std::string text = std::string(what) + ": " + status_text(major, GSS_C_GSS_CODE);
    if (minor != 0) text += " (" + status_text(minor, GSS_C_MECH_CODE) + ")";
    return text;
}

bool import_name(const std::string& text, gss_OID type, gss_name_t* name, std::string* error) {
    MechanismAllocations untracked;
    OM_uint32 minor = 0;
    gss_buffer_desc buffer = {text.size(), const_cast<char*>(text.data())};
    OM_uint32 major = gss_import_name(&minor, &buffer, type, name);
    if (GSS_ERROR(major)) {
        if (error) *error = gss_failure("importing a name", major, minor);
        return false;
    }
    return true;
}

bool acquire(const std::string& file, gss_name_t name, gss_cred_usage_t usage, gss_cred_id_t* cred,
             std::string* error) {
    MechanismAllocations untracked;
    gss_key_value_element_desc element = {GSS_NTLMSSP_CS_KEYFILE, file.c_str()};
    gss_key_value_set_desc store = {1, &element};
    OM_uint32 minor = 0;
    OM_uint32 major =
        gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &g_ntlm_mech_set, usage, &store, cred, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        if (error) *error = gss_failure("acquiring NTLM credentials", major, minor);
        return false;
    }
    return true;
}

bool file_readable(const std::string& path, std::string* why) {
    if (path.empty()) {
        if (why) *why = "no NTLM user file (NTLM_USER_FILE is not set)";
        return false;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = "cannot read the NTLM user file " + path;
        return false;
    }
    ::close(fd);
    return true;
}

// The acceptor takes every line of the user file for an account it may
// admit: only a file of this user or root that no one else may change, in
// a directory no one else may tamper with, reached without a link (the
// writer's checks).  The descriptor checked, or -1.
int open_trusted_file(const std::string& path, std::string* why) {
    StoreRead read = StoreRead::kRead;
    int fd = open_secret_file(path, &read);
    if (fd < 0 && why) {
        *why = "the NTLM user file " + path +
               " is not trusted: it must be a file of this user or root that neither its group nor "
               "others may write, in a directory only they may change, and not a link";
    }
    return fd;
}

void (*g_after_check_hook)() = nullptr;

// The name through which the mechanism reads a checked descriptor: the
// file that was checked, whatever its name now holds.
std::string checked_user_file(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Names the checked user file in the environment while the mechanism's
// default acceptor reads it, then puts the name back.
class CheckedUserFile {
public:
    explicit CheckedUserFile(int fd) : saved_(ntlm_user_file()) {
        ::setenv("NTLM_USER_FILE", checked_user_file(fd).c_str(), 1);
    }
    ~CheckedUserFile() { ::setenv("NTLM_USER_FILE", saved_.c_str(), 1); }
    CheckedUserFile(const CheckedUserFile&) = delete;
    CheckedUserFile& operator=(const CheckedUserFile&) = delete;

private:
    std::string saved_;
};

std::string strip_cr(const std::string& line) {
    return !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
}

bool line_is_for(const std::string& line, const std::string& domain, const std::string& user) {
    std::string::size_type first = line.find(':');
    if (first == std::string::npos) return false;
    std::string::size_type second = line.find(':', first + 1);
    if (second == std::string::npos) return false;
    return ascii_stricmp(line.substr(0, first).c_str(), domain.c_str()) == 0 &&
           ascii_stricmp(line.substr(first + 1, second - first - 1).c_str(), user.c_str()) == 0;
}

bool holds_any(const std::string& text, const char* chars) { return text.find_first_of(chars) != std::string::npos; }

}  // namespace

struct NtlmContext::State {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
    std::string peer_name;
    // The acceptor's user file as checked, open for the context's life: the
    // mechanism reads it through this descriptor's /proc/self/fd name, never
    // through the file's own, which another account could swap.
    int user_file = -1;

    ~State() {
        MechanismAllocations untracked;
        if (user_file >= 0) ::close(user_file);
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    }
};

void set_ntlm_after_check_hook(void (*hook)()) { g_after_check_hook = hook; }

std::string ntlm_user_file() {
    const char* env = std::getenv("NTLM_USER_FILE");
    return env ? env : "";
}

void set_ntlm_user_file(const std::string& path) {
    if (!g_saved) {
        const char* env = std::getenv("NTLM_USER_FILE");
        g_saved = true;
        g_saved_present = env != nullptr;
        g_saved_value = env ? env : "";
    }
    if (path.empty())
        ::unsetenv("NTLM_USER_FILE");
    else
        ::setenv("NTLM_USER_FILE", path.c_str(), 1);
}

void reset_ntlm_user_file() {
    if (!g_saved) return;
    if (g_saved_present)
        ::setenv("NTLM_USER_FILE", g_saved_value.c_str(), 1);
    else
        ::unsetenv("NTLM_USER_FILE");
}

std::int32_t ntlm_user_file_put(const std::string& path, const std::string& domain, const std::string& user,
                                const std::string& password) {
    if (path.empty() || user.empty() || holds_any(domain, ":\r\n") || holds_any(user, ":\r\n") ||
        holds_any(password, "\r\n"))
        return kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(g_file_mutex);
    SecretText old;
    StoreRead read = read_secret_file(path, kMaxUserFileBytes, &old.text);
    if (read != StoreRead::kRead && read != StoreRead::kMissing) return kErrorAccessDenied;
    SecretText updated;
    for (const std::string& raw : store_lines(old.text)) {
        SecretText line{strip_cr(raw)};
        if (!line_is_for(line.text, domain, user)) updated.text += line.text + "\n";
    }
    updated.text += domain + ":" + user + ":" + password + "\n";
    return write_secret_file(path, updated.text) ? 0 : kErrorAccessDenied;
}

bool ntlm_can_start(NtlmRole role, const std::string& user, const std::string& domain, std::string* why) {
    NtlmContext probe;
    return role == NtlmRole::kInitiator ? probe.start_initiator(user, domain, "localhost", why)
                                        : probe.start_acceptor(why);
}

NtlmContext::NtlmContext() : state_(new State) {}
NtlmContext::~NtlmContext() = default;

bool NtlmContext::start_initiator(const std::string& user, const std::string& domain, const std::string& target_host,
                                  std::string* error) {
    MechanismAllocations untracked;
    role_ = NtlmRole::kInitiator;
    std::string file = ntlm_user_file();
    if (user.empty()) {
        if (error) *error = "no user to authenticate as";
        return false;
    }
    if (!file_readable(file, error)) return false;
    gss_name_t name = GSS_C_NO_NAME;
    if (!import_name(domain.empty() ? user : domain + "\\" + user, GSS_C_NT_USER_NAME, &name, error)) return false;
    bool ok = acquire(file, name, GSS_C_INITIATE, &state_->cred, error);
    OM_uint32 minor = 0;
    gss_release_name(&minor, &name);
    if (!ok) return false;
    // The mechanism glue insists on a target; NTLM only carries it along.
    if (!import_name("host@" + (target_host.empty() ? std::string("localhost") : target_host),
                     GSS_C_NT_HOSTBASED_SERVICE, &state_->target, error))
        return false;
    started_ = true;
    return true;
}

bool NtlmContext::start_acceptor(std::string* error) {
    MechanismAllocations untracked;
    role_ = NtlmRole::kAcceptor;
    if (!file_readable(ntlm_user_file(), error)) return false;
    state_->user_file = open_trusted_file(ntlm_user_file(), error);
    if (state_->user_file < 0) return false;
    if (g_after_check_hook) g_after_check_hook();
    // The mechanism's default acceptor reads the user file named by the
    // environment (step names the checked descriptor there).  Credentials
    // under a service name would make every initiator name exactly that
    // service as its target, which a client that knows only the server's
    // address cannot do; a probe acquisition tells whether the mechanism is
    // there at all.
    gss_name_t name = GSS_C_NO_NAME;
    if (!import_name("host@" + computer_name(), GSS_C_NT_HOSTBASED_SERVICE, &name, error)) return false;
    gss_cred_id_t probe = GSS_C_NO_CREDENTIAL;
    bool ok = acquire(checked_user_file(state_->user_file), name, GSS_C_ACCEPT, &probe, error);
    OM_uint32 minor = 0;
    gss_release_name(&minor, &name);
    if (probe != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &probe);
    started_ = ok;
    return ok;
}

NtlmContext::Step NtlmContext::step(const std::vector<unsigned char>& in, std::vector<unsigned char>* out,
                                    std::string* error) {
    MechanismAllocations untracked;
    out->clear();
    auto fail = [&](const std::string& why) {
        failed_ = true;
        if (error) *error = why;
        return Step::kFailed;
    };
    if (failed_) return fail("the NTLM context has already failed");
    if (!started_) return fail("the NTLM credentials were not acquired");
    if (established_) return fail("the NTLM context is already established");
    if (in.size() > kMaxNtlmTokenLength) return fail("NTLM token too long");
    if (role_ == NtlmRole::kAcceptor && in.empty()) return fail("empty NTLM token");

    gss_buffer_desc input = {in.size(), const_cast<unsigned char*>(in.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major = 0;
    OM_uint32 flags = 0;
    if (role_ == NtlmRole::kInitiator) {
        const OM_uint32 wanted = GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG;
        major = gss_init_sec_context(&minor, state_->cred, &state_->context, state_->target, &g_ntlm_mech, wanted, 0,
                                     GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input, nullptr, &output,
                                     &flags, nullptr);
    } else {
        gss_name_t source = GSS_C_NO_NAME;
        // No place for delegated credentials: none are ever kept.
        gss_OID mech = GSS_C_NO_OID;
        CheckedUserFile checked(state_->user_file);
        major = gss_accept_sec_context(&minor, &state_->context, state_->cred, &input, GSS_C_NO_CHANNEL_BINDINGS,
                                       &source, &mech, &output, &flags, nullptr, nullptr);
        // The default acceptor takes any mechanism the glue recognises in the
        // token; only NTLM is this method's.
        if (!GSS_ERROR(major) && mech != GSS_C_NO_OID &&
            (mech->length != g_ntlm_mech.length ||
             std::memcmp(mech->elements, g_ntlm_mech.elements, mech->length) != 0)) {
            if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
            gss_release_buffer(&minor, &output);
            return fail("the peer's token is not NTLM");
        }
        if (major == GSS_S_COMPLETE && source != GSS_C_NO_NAME) {
            gss_buffer_desc shown = GSS_C_EMPTY_BUFFER;
            OM_uint32 name_minor = 0;
            if (!GSS_ERROR(gss_display_name(&name_minor, source, &shown, nullptr))) {
                // The mechanism counts the terminating NUL in the length.
                const char* text = static_cast<const char*>(shown.value);
                state_->peer_name.assign(text, strnlen(text, shown.length));
                gss_release_buffer(&name_minor, &shown);
            }
        }
        if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    }
    if (output.length > 0) {
        const unsigned char* bytes = static_cast<const unsigned char*>(output.value);
        out->assign(bytes, bytes + output.length);
    }
    OM_uint32 release_minor = 0;
    gss_release_buffer(&release_minor, &output);
    status_ = major;

    if (GSS_ERROR(major)) {
        out->clear();
        return fail(gss_failure(role_ == NtlmRole::kInitiator ? "NTLM initiation" : "NTLM acceptance", major, minor));
    }
    if (major & GSS_S_CONTINUE_NEEDED) return Step::kContinue;
    if (role_ == NtlmRole::kAcceptor && state_->peer_name.empty()) return fail("the NTLM peer has no name");
    // The context must seal: it protects a session key.
    if (!(flags & GSS_C_CONF_FLAG)) return fail("the NTLM peer refused message sealing");
    established_ = true;
    return Step::kComplete;
}

bool NtlmContext::peer(std::string* user, std::string* domain) const {
    MechanismAllocations untracked;
    if (!established_ || role_ != NtlmRole::kAcceptor) return false;
    const std::string& name = state_->peer_name;
    std::string::size_type slash = name.find('\\');
    if (slash == std::string::npos) {
        *user = name;
        domain->clear();
    } else {
        *domain = name.substr(0, slash);
        *user = name.substr(slash + 1);
    }
    return !user->empty();
}

bool NtlmContext::wrap(const unsigned char* data, std::size_t length, std::vector<unsigned char>* out) {
    MechanismAllocations untracked;
    out->clear();
    if (!data || length == 0 || !established_) return false;
    gss_buffer_desc input = {length, const_cast<unsigned char*>(data)};
    gss_buffer_desc sealed = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_wrap(&minor, state_->context, 1, GSS_C_QOP_DEFAULT, &input, &conf, &sealed);
    bool ok = !GSS_ERROR(major) && conf != 0 && sealed.length == length + kNtlmTrailerSize;
    if (ok) {
        // The mechanism puts the signature first; the peer expects it behind.
        const unsigned char* bytes = static_cast<const unsigned char*>(sealed.value);
        out->assign(bytes + kNtlmTrailerSize, bytes + sealed.length);
        out->insert(out->end(), bytes, bytes + kNtlmTrailerSize);
    }
    gss_release_buffer(&minor, &sealed);
    return ok;
}

bool NtlmContext::unwrap(const unsigned char* data, std::size_t length, std::vector<unsigned char>* out) {
    MechanismAllocations untracked;
    out->clear();
    if (!data || length <= kNtlmTrailerSize || !established_) return false;
    std::vector<unsigned char> reordered(data + length - kNtlmTrailerSize, data + length);
    reordered.insert(reordered.end(), data, data + length - kNtlmTrailerSize);
    gss_buffer_desc input = {reordered.size(), reordered.data()};
    gss_buffer_desc plain = GSS_C_EMPTY_BUFFER;
    int conf = 0;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_unwrap(&minor, state_->context, &input, &plain, &conf, nullptr);
    bool ok = !GSS_ERROR(major) && conf != 0;
    if (ok) {
        const unsigned char* bytes = static_cast<const unsigned char*>(plain.value);
        out->assign(bytes, bytes + plain.length);
    }
    if (plain.value) wipe_secret(plain.value, plain.length);
    gss_release_buffer(&minor, &plain);
    return ok;
}

}  // namespace platform
