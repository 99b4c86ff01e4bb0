// The test daemon's job-queue management role: commands 1111 (READ, a
// read-only connection) and 1112 (WRITE) run a session of operations
// 10001-10039 over the daemon's job store (test_job_store.h), as the
// job-queue daemon would, one session at a time.
//
// Settings:
//   TEST_TOVRIN_JOBS: a file of job records (ClusterId, ProcId) loaded into
//     the store when the role starts;
//   TEST_TOVRIN_RECORD: a file that receives one line per thing the client
//     sent, in order ("command N", "authenticated USER" when a read-write
//     connection authenticates itself, "op N", "int N", "text T", "byte N",
//     "record N" with its attribute count, "bytes N" for raw item data,
//     "end" or "end failed" for each end of message);
//   TEST_TOVRIN_SUMMARY: a file that receives "ops N replies M" per session;
//   TEST_TOVRIN_CUT=K:STEP closes the connection at the K-th operation of a
//     session (10001 and 10022 do not count): STEP "number" after its number,
//     "request" after its fields, "result" after a reply holding only the
//     result int;
//   TEST_TOVRIN_COMMIT_RESULT / _ERRNO (default 0 / 0) script the commit's
//     answer; TEST_TOVRIN_ERROR_REASON, TEST_TOVRIN_ERROR_CODE and
//     TEST_TOVRIN_WARNING_REASON the reply record (none when all unset);
//   TEST_TOVRIN_REFUSE_OWNER: SetEffectiveOwner of that owner fails, EACCES;
//   TEST_TOVRIN_FAIL_SET_AT=K: the K-th set-attribute of a session fails,
//     errno EINVAL; one sent without acknowledgement (flag 2) is refused
//     by the next commit instead, with ErrorReason "Attribute NAME refused";
//   TEST_TOVRIN_FAIL_PROC_AT=K: the K-th proc creation of a session is
//     refused, errno EINVAL;
//   TEST_TOVRIN_ABORT_RESULT (default 0): a negative value makes every
//     abort fail, errno EINVAL, and keep the transaction;
//   TEST_TOVRIN_LATE_MATERIALIZE (default false): the capabilities say
//     LateMaterialize;
//   TEST_TOVRIN_ITEMS_DIR: item data is written to DIR/items.CLUSTER (the
//     name answered for the items) and each factory's digest to
//     DIR/digest.CLUSTER, with "factory CLUSTER LIMIT" recorded;
//   TEST_TOVRIN_DISCARD (default false): attribute sets are counted and
//     acknowledged but not stored.
//   TEST_TOVRIN_STALL_AT=K: the K-th operation of a session (counted as
//     for the cut) is served only once the file TEST_TOVRIN_RELEASE_FILE
//     exists, at most TEST_TOVRIN_STALL_SECONDS (default 60) later: a
//     daemon that stops answering in the middle of a session.
// Changes on a read-only connection fail with EACCES.  A session that ends
// without a commit leaves the store as its last commit left it.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "peers/test_daemon.h"
#include "peers/test_job_store.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_io/security/authentication.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/tables/command_numbers.h"

TestJobStore& test_daemon_job_store() {
    static TestJobStore store;
    return store;
}

namespace {

std::string setting(const char* name) {
    std::string value;
    param_get_string(value, name);
    return value;
}

class Recorder {
public:
    Recorder() {
        const std::string path = setting("TEST_TOVRIN_RECORD");
        if (!path.empty()) file_ = fopen(path.c_str(), "a");
    }
    ~Recorder() {
        if (file_) fclose(file_);
    }
    void line(const char* kind, const std::string& value) {
        if (!file_) return;
        fprintf(file_, "%s %s\n", kind, value.c_str());
        fflush(file_);
    }
    void line(const char* kind, long long value) { line(kind, std::to_string(value)); }

private:
    FILE* file_ = nullptr;
};

class Session {
public:
    Session(Stream* stream, bool read_only) : s_(stream), read_only_(read_only) {
        const std::string cut = setting("TEST_TOVRIN_CUT");
        const size_t colon = cut.find(':');
        if (colon != std::string::npos) {
            cut_at_ = atoi(cut.c_str());
            cut_step_ = cut.substr(colon + 1);
        }
        stall_at_ = param_get_int("TEST_TOVRIN_STALL_AT", 0);
        fail_set_at_ = param_get_int("TEST_TOVRIN_FAIL_SET_AT", 0);
        fail_proc_at_ = param_get_int("TEST_TOVRIN_FAIL_PROC_AT", 0);
        discard_ = param_get_bool("TEST_TOVRIN_DISCARD", false);
        items_dir_ = setting("TEST_TOVRIN_ITEMS_DIR");
    }
    ~Session() {
        test_daemon_job_store().abort();
        const std::string path = setting("TEST_TOVRIN_SUMMARY");
        if (FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "a")) {
            fprintf(file, "ops %d replies %d\n", ops_, replies_);
            fclose(file);
        }
    }

    void run(int command) {
        rec_.line("command", command);
        // A read-write connection whose command negotiated no
        // authentication authenticates before its first operation.
        if (command == QMGMT_WRITE_CMD && !static_cast<ReliSock*>(s_)->triedAuthentication() && !authenticate()) return;
        for (;;) {
            s_->decode();
            int op = 0;
            if (!s_->code(op)) return;
            rec_.line("op", op);
            if (op == 10001 && !authenticate()) return;
            if (op == 10001 || op == 10022) continue;
            if (op == 10028) {
                end();
                return;
            }
            ++ops_;
            if (cut_here("number")) return;
            if (ops_ == stall_at_) stall();
            if (!serve(op)) return;
        }
    }

private:
    bool cut_here(const char* step) const { return ops_ == cut_at_ && cut_step_ == step; }

    static void stall() {
        const std::string release = setting("TEST_TOVRIN_RELEASE_FILE");
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::seconds(param_get_int("TEST_TOVRIN_STALL_SECONDS", 60));
        dprintf(D_ALWAYS, "job-queue session stalled\n");
        while (std::chrono::steady_clock::now() < limit) {
            if (!release.empty() && access(release.c_str(), F_OK) == 0) break;
            usleep(10000);
        }
        dprintf(D_ALWAYS, "job-queue session released\n");
    }

    // --- reading the request
    bool get(int& value) {
        if (!s_->code(value)) return false;
        rec_.line("int", value);
        return true;
    }
    bool get(std::string& text) {
        if (!s_->code(text)) return false;
        rec_.line("text", text);
        return true;
    }
    bool get(unsigned char& byte) {
        if (!s_->code(byte)) return false;
        rec_.line("byte", byte);
        return true;
    }
    bool get(compat_lodax::Lodax& record) {
        if (!getLodax(s_, record)) return false;
        rec_.line("record", static_cast<long long>(record.size()));
        return true;
    }
    bool end() {
        const bool ok = s_->end_of_message();
        rec_.line("end", ok ? "" : "failed");
        return ok;
    }
    template <typename... Values>
    bool request(Values&... values) {
        return (get(values) && ...) && end() && !cut_here("request");
    }

    // --- replies: false ends the session
    bool reply(int result, int error = 0, const std::function<bool()>& fields = nullptr) {
        s_->encode();
        ++replies_;
        if (!s_->code(result)) return false;
        if (cut_here("result")) return s_->end_of_message(), false;
        if (result < 0) {
            if (!s_->code(error)) return false;
        } else if (fields && !fields()) {
            return false;
        }
        return s_->end_of_message();
    }
    bool refuse(int error) { return reply(-1, error); }
    bool record_reply(const compat_lodax::Lodax* record) {
        if (!record) return refuse(ENOENT);
        return reply(0, 0, [&] { return putLodax(s_, *record) != 0; });
    }

    std::unique_ptr<compat_lodax::Lodax> first_match(const std::string& constraint, size_t from, size_t* at) {
        TestJobStore& store = test_daemon_job_store();
        const auto keys = store.jobKeys();
        for (size_t i = from; i < keys.size(); ++i) {
            auto job = store.jobRecord(keys[i].first, keys[i].second);
            if (constraint.empty() || eval_constraint_text(job.get(), constraint.c_str())) {
                if (at) *at = i;
                return job;
            }
        }
        return nullptr;
    }

    bool set_attribute(int cluster, int proc, const std::string& name, const std::string& value) {
        ++sets_;
        if (sets_ == fail_set_at_) return false;
        if (discard_) return true;
        return test_daemon_job_store().setAttribute(cluster, proc, name, value);
    }

    // The server side of the connection's own authentication (before the
    // first operation, or after a 10001 that travels with the handshake).
    bool authenticate() {
        auto* sock = static_cast<ReliSock*>(s_);
        std::string methods = setting("SEC_DEFAULT_AUTHENTICATION_METHODS");
        if (methods.empty()) methods = "CLAIMTOBE";
        ErrorStack errors;
        Authentication authentication(sock);
        sock->setTriedAuthentication(true);
        const bool ok = authentication.authenticate(sock->peer_ip_text(), methods.c_str(), &errors, 20, false) ==
                        Authentication::kSucceeded;
        const char* user = ok ? authentication.getFullyQualifiedUser() : nullptr;
        rec_.line("authenticated", user ? user : "failed");
        return ok;
    }
    bool serve(int op);
    bool commit(int flags);
    bool all_jobs();
    bool item_data();

    Stream* s_;
    bool read_only_;
    Recorder rec_;
    int ops_ = 0;
    int replies_ = 0;
    int sets_ = 0;
    int stall_at_ = 0;
    int fail_set_at_ = 0;
    int procs_ = 0;
    int fail_proc_at_ = 0;
    bool discard_ = false;
    std::string items_dir_;
    int cut_at_ = -1;
    std::string cut_step_;
    std::string refused_;  // a set without acknowledgement that failed
    size_t scan_ = 0;
};

bool Session::serve(int op) {
    TestJobStore& store = test_daemon_job_store();
    int cluster = 0, proc = 0, value = 0;
    std::string name, text, constraint;
    unsigned char flags = 0;
    compat_lodax::Lodax record;
    switch (op) {
        case 10002:
            if (!request()) return false;
            if (read_only_) return refuse(EACCES);
            return reply(store.createCluster());
        case 10003:
            if (!request(cluster)) return false;
            if (read_only_) return refuse(EACCES);
            if (++procs_ == fail_proc_at_) return refuse(EINVAL);
            value = store.createProc(cluster);
            return value < 0 ? refuse(EINVAL) : reply(value);
        case 10004:
        case 10035:
            if (!request(cluster)) return false;
            if (read_only_ && op == 10004) return refuse(EACCES);
            return reply(0);
        case 10005:
            if (!request(cluster, proc)) return false;
            if (read_only_) return refuse(EACCES);
            return store.exists(cluster, proc) ? reply(0) : refuse(ENOENT);
        case 10006:
        case 10027: {
            const bool ok =
                op == 10006 ? request(cluster, proc, text, name) : request(cluster, proc, text, name, flags);
            if (!ok) return false;
            const bool done = !read_only_ && set_attribute(cluster, proc, name, text);
            if (flags & 2) {
                if (!done && refused_.empty()) refused_ = name;
                return true;
            }
            return done ? reply(0) : refuse(read_only_ ? EACCES : EINVAL);
        }
        case 10007:
            if (!request()) return false;
            return commit(0);
        case 10031:
            if (!request(value)) return false;
            return commit(value);
        case 10008:
        case 10009:
        case 10010:
        case 10011: {
            if (!request(cluster, proc, name)) return false;
            auto job = store.jobRecord(cluster, proc);
            const compat_lodax::Lodax* own = store.rawRecord(cluster, proc);
            const compat_lodax::Lodax* from = job ? job.get() : own;
            if (!from || !from->Lookup(name)) return refuse(ENOENT);
            if (op == 10008) {
                float real = 0;
                if (!from->LookupRealValue(name.c_str(), real)) return refuse(EINVAL);
                return reply(0, 0, [&] { return s_->code(real) != 0; });
            }
            if (op == 10009) {
                int number = 0;
                if (!from->LookupIntValue(name.c_str(), number)) return refuse(EINVAL);
                return reply(0, 0, [&] { return s_->code(number) != 0; });
            }
            if (op == 10010 && !from->LookupString(name.c_str(), text)) return refuse(EINVAL);
            if (op == 10011) {
                text.clear();
                from->EvaluateText(name.c_str(), nullptr, text);
            }
            return reply(0, 0, [&] { return s_->code(text) != 0; });
        }
        case 10012:
            if (!request(cluster, proc, name)) return false;
            if (read_only_) return refuse(EACCES);
            return store.deleteAttribute(cluster, proc, name) ? reply(0) : refuse(ENOENT);
        case 10013: {
            if (!request(value)) return false;
            if (value) scan_ = 0;
            size_t at = 0;
            auto job = first_match("", scan_, &at);
            if (job) scan_ = at + 1;
            return record_reply(job.get());
        }
        case 10017:
        case 10023:
            if (op == 10017 ? !request(text) : !request()) return false;
            return reply(0);
        case 10018:
        case 10033: {
            if (!request(cluster, proc)) return false;
            auto job = store.jobRecord(cluster, proc);
            return record_reply(job.get());
        }
        case 10019:
            if (!request(constraint)) return false;
            return record_reply(first_match(constraint, 0, nullptr).get());
        case 10020:
        case 10034: {
            if (!request(value, constraint)) return false;
            if (op == 10034 || value) scan_ = 0;
            size_t at = 0;
            auto job = first_match(constraint, scan_, &at);
            if (job) scan_ = at + 1;
            return record_reply(job.get());
        }
        case 10021:
        case 10032: {
            const bool ok = op == 10021 ? request(constraint, text, name) : request(constraint, text, name, flags);
            if (!ok) return false;
            if (read_only_) return refuse(EACCES);
            int changed = 0;
            for (const auto& key : store.jobKeys()) {
                auto job = store.jobRecord(key.first, key.second);
                if (!eval_constraint_text(job.get(), constraint.c_str())) continue;
                if (!set_attribute(key.first, key.second, name, text)) return refuse(EINVAL);
                ++changed;
            }
            return changed ? reply(0) : refuse(ENOENT);
        }
        case 10024:
            if (!request()) return false;
            if (param_get_int("TEST_TOVRIN_ABORT_RESULT", 0) < 0) return refuse(EINVAL);
            store.abort();
            return reply(0);
        case 10025:
            if (!request(cluster, proc, name, value)) return false;
            if (read_only_) return refuse(EACCES);
            return reply(0);
        case 10026: return all_jobs();
        case 10029:
            if (!request(record)) return false;
            return read_only_ ? refuse(EACCES) : reply(0);
        case 10030:
            if (!request(text)) return false;
            {
                const std::string refused = setting("TEST_TOVRIN_REFUSE_OWNER");
                return !refused.empty() && text == refused ? refuse(EACCES) : reply(0);
            }
        case 10036: {
            if (!request(value)) return false;
            compat_lodax::Lodax capabilities;
            capabilities.AssignValue("CapabilityMask", value);
            capabilities.AssignValue("JobFactory", true);
            if (param_get_bool("TEST_TOVRIN_LATE_MATERIALIZE", false))
                capabilities.AssignValue("LateMaterialize", true);
            s_->encode();
            ++replies_;
            return putLodax(s_, capabilities) && s_->end_of_message();
        }
        case 10037:
            if (!request(cluster, value, name, text)) return false;
            if (read_only_) return refuse(EACCES);
            if (!items_dir_.empty()) {
                rec_.line("factory", std::to_string(cluster) + " " + std::to_string(value));
                if (FILE* file = fopen((items_dir_ + "/digest." + std::to_string(cluster)).c_str(), "w")) {
                    fputs(text.c_str(), file);
                    fclose(file);
                }
            }
            return store.exists(cluster, -1) ? reply(0) : refuse(ENOENT);
        case 10039: return item_data();
        default: dprintf(D_ALWAYS, "job-queue session: unknown operation %d\n", op); return false;
    }
}

bool Session::commit(int flags) {
    rec_.line("commit", flags);
    if (read_only_) return refuse(EACCES);
    TestJobStore& store = test_daemon_job_store();
    int result = param_get_int("TEST_TOVRIN_COMMIT_RESULT", 0);
    int error = param_get_int("TEST_TOVRIN_COMMIT_ERRNO", 0);
    compat_lodax::Lodax answer;
    bool with_record = false;
    const std::string reason = setting("TEST_TOVRIN_ERROR_REASON");
    const std::string warning = setting("TEST_TOVRIN_WARNING_REASON");
    const int code = param_get_int("TEST_TOVRIN_ERROR_CODE", 0);
    if (!reason.empty()) with_record = answer.AssignValue("ErrorReason", reason.c_str());
    if (!refused_.empty()) {
        result = -1;
        error = EINVAL;
        with_record = answer.AssignValue("ErrorReason", ("Attribute " + refused_ + " refused").c_str());
        refused_.clear();
    }
    if (code) with_record = answer.AssignValue("ErrorCode", code);
    if (!warning.empty()) with_record = answer.AssignValue("WarningReason", warning.c_str());
    if (result < 0) {
        store.abort();
    } else {
        store.commit();
    }
    s_->encode();
    ++replies_;
    if (!s_->code(result) || (result < 0 && !s_->code(error))) return false;
    if (with_record && !putLodax(s_, answer)) return false;
    return s_->end_of_message();
}

bool Session::all_jobs() {
    std::string constraint, projection;
    if (!request(constraint, projection)) return false;
    TestJobStore& store = test_daemon_job_store();
    StringList names(projection.c_str(), "\n");
    s_->encode();
    ++replies_;
    for (const auto& key : store.jobKeys()) {
        auto job = store.jobRecord(key.first, key.second);
        if (!constraint.empty() && !eval_constraint_text(job.get(), constraint.c_str())) continue;
        compat_lodax::Lodax out;
        if (projection.empty()) {
            out = *job;
        } else {
            names.rewind();
            while (const char* name = names.next()) out.CopyAttributeFrom(name, job.get());
        }
        int more = 0;
        if (!s_->code(more) || !putLodax(s_, out)) return false;
    }
    int done = -1, error = 0;
    return s_->code(done) && s_->code(error) && s_->end_of_message();
}

// The raw bytes run to the end of the message; the lines are counted so a
// test sees that none was cut.
bool Session::item_data() {
    int cluster = 0, value = 0;
    if (!get(cluster) || !get(value)) return false;
    long long bytes = 0, lines = 0;
    char byte = 0;
    std::string items = "items." + std::to_string(cluster);
    FILE* file = nullptr;
    if (!items_dir_.empty()) {
        items = items_dir_ + "/" + items;
        file = fopen(items.c_str(), "w");
    }
    while (!s_->at_end_of_message()) {
        if (!s_->get_bytes(&byte, 1)) {
            if (file) fclose(file);
            return false;
        }
        ++bytes;
        if (byte == '\n') ++lines;
        if (file) fputc(byte, file);
    }
    if (file) fclose(file);
    rec_.line("bytes", bytes);
    rec_.line("lines", lines);
    if (!end() || cut_here("request")) return false;
    if (read_only_) return refuse(EACCES);
    int rows = static_cast<int>(lines);
    int result = 0;
    s_->encode();
    ++replies_;
    return s_->code(items) && s_->code(rows) && s_->code(result) && s_->end_of_message();
}

int serve_session(Service*, int command, Stream* stream) {
    Session session(stream, command == QMGMT_READ_CMD);
    session.run(command);
    return 0;
}

}  // namespace

void test_daemon_qmgmt_init(DaemonCore& dc) {
    const std::string jobs = setting("TEST_TOVRIN_JOBS");
    if (!jobs.empty() && !test_daemon_job_store().load(jobs)) {
        dprintf(D_ALWAYS, "job-queue role: cannot read %s\n", jobs.c_str());
    }
    dc.Register_CommandHandler(QMGMT_READ_CMD, "QMGMT_READ_CMD", serve_session, "serve_session", nullptr, READ);
    dc.Register_CommandHandler(QMGMT_WRITE_CMD, "QMGMT_WRITE_CMD", serve_session, "serve_session", nullptr, WRITE);
}
