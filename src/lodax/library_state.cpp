// The expression library's process-wide state; see library_state.h for the
// threading rules it keeps.
#include "lodax/library_state.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/ascii_text.h"
#include "platform/seam.h"

namespace lodax {

namespace {

struct LastError {
    int code = 0;
    std::string message;
};

LastError& ThreadLastError() {
    thread_local LastError error;
    return error;
}

std::atomic<bool> expression_caching{false};
Seam<DebugOutputHandler> debug_handler;

// The reserved scope names: a fixed set, and two more while the old record
// semantics are on.  Read on every attribute reference that misses a
// record, so the answer comes from the one atomic flag, with no lock.
bool IsWord(const std::string& name, const char* word) { return ascii_stricmp(name.c_str(), word) == 0; }

}  // namespace

void SetLibraryError(int code, const char* message) {
    LastError& e = ThreadLastError();
    e.code = code;
    e.message = message ? message : "";
}

void SetLibraryError(int code, const std::string& message) { SetLibraryError(code, message.c_str()); }

int LastErrorCode() { return ThreadLastError().code; }
const std::string& LastErrorMessage() { return ThreadLastError().message; }

namespace library_state_detail {
std::atomic<bool> old_semantics{false};
std::atomic<long long> evaluation_step_limit{10000000};
}  // namespace library_state_detail

void SetOldRecordSemantics(bool on) { library_state_detail::old_semantics.store(on); }

void SetEvaluationStepLimit(long long steps) {
    library_state_detail::evaluation_step_limit.store(steps < 1 ? 1 : steps);
}

bool IsReservedScopeName(const std::string& name) { return ScopeWordReserved(ScopeWordOf(name)); }

ScopeWord ScopeWordOf(const std::string& name) {
    // The length (up to the first NUL, where the compares stop too) rules
    // out most names before any compare.
    switch (std::strlen(name.c_str())) {
        case 2: return IsWord(name, "my") ? kScopeWordMy : kNoScopeWord;
        case 4:
            if (IsWord(name, "root")) return kScopeWordRoot;
            return IsWord(name, "self") ? kScopeWordSelf : kNoScopeWord;
        case 6: return IsWord(name, "parent") ? kScopeWordParent : kNoScopeWord;
        case 8: return IsWord(name, "toplevel") ? kScopeWordTopLevel : kNoScopeWord;
        case 11: return IsWord(name, "CurrentTime") ? kScopeWordCurrentTime : kNoScopeWord;
        default: return kNoScopeWord;
    }
}

void SetExpressionCachingSwitch(bool on) { expression_caching.store(on); }
bool ExpressionCachingSwitch() { return expression_caching.load(); }

DebugOutputHandler SetDebugOutputHook(DebugOutputHandler handler) { return debug_handler.set(handler); }
DebugOutputHandler DebugOutputHook() { return debug_handler.get(); }

void GetLibraryVersion(std::string& version) { version = "8.8.9"; }

void GetLibraryVersionNumbers(int& major, int& minor, int& release) {
    major = 8;
    minor = 8;
    release = 9;
}

}  // namespace lodax
