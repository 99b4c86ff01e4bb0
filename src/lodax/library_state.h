// Process-wide state of the expression library: the last-error record, the
// old-semantics and expression-caching switches, the debug output handler,
// the reserved scope names and the library version.
//
// Invariants: the last error is per thread (a failing call and the reader
// that consults it right afterwards run on the same thread), so concurrent
// callers never see each other's errors.  The switches and the handler are
// atomics, and the reserved scope names follow from the old-semantics
// switch alone, so hosts may set them while other threads evaluate.
#ifndef LODAX_LIBRARY_STATE_H
#define LODAX_LIBRARY_STATE_H

#include <atomic>
#include <cstdint>
#include <string>

namespace lodax {

// Library error codes.
enum LibraryErrorCode {
    ERR_MEM_ALLOC_FAILED = 1,
    ERR_NOT_A_LITERAL = 255,
    ERR_NO_ATTRIBUTE_NAME = 261,
    ERR_NO_EXPRESSION = 262,
    ERR_ATTRIBUTE_NOT_FOUND = 264,
    ERR_PARSE_ERROR = 282,
    ERR_CANT_LOAD_LIBRARY = 296,
};

void SetLibraryError(int code, const char* message);
void SetLibraryError(int code, const std::string& message);
int LastErrorCode();
const std::string& LastErrorMessage();

// Older evaluation rules; also reserves the scope names "my" and
// "CurrentTime".
void SetOldRecordSemantics(bool on);
inline bool OldRecordSemantics();

// Scope names that the scope search decides itself (toplevel, root, self,
// parent; my and CurrentTime under the old semantics).  Case-insensitive.
bool IsReservedScopeName(const std::string& name);

// The reserved scope name a name spells, whichever the semantics: a
// reference works it out once, when it is made, and the scope search then
// asks ScopeWordReserved instead of comparing texts at every miss.
enum ScopeWord : int8_t {
    kNoScopeWord = 0,
    kScopeWordMy,
    kScopeWordRoot,
    kScopeWordSelf,
    kScopeWordParent,
    kScopeWordTopLevel,
    kScopeWordCurrentTime,
};
ScopeWord ScopeWordOf(const std::string& name);
// Whether the word is reserved under the semantics in force.
inline bool ScopeWordReserved(ScopeWord word);

void SetExpressionCachingSwitch(bool on);
bool ExpressionCachingSwitch();

// The most steps (attribute lookups, list elements, function calls) one
// top-level evaluation may take before it gives ERROR; bounds the work that
// a shallow but self-multiplying record can ask for.  Hosts and tests may
// lower it.
void SetEvaluationStepLimit(long long steps);
inline long long EvaluationStepLimit();

using DebugOutputHandler = void (*)(const char* text);
// Answers the handler it replaces.
DebugOutputHandler SetDebugOutputHook(DebugOutputHandler handler);
DebugOutputHandler DebugOutputHook();

void GetLibraryVersion(std::string& version);
void GetLibraryVersionNumbers(int& major, int& minor, int& release);

// What every attach, detach and question of a match record reads: inline
// loads of the flags, with no call.
namespace library_state_detail {
extern std::atomic<bool> old_semantics;
extern std::atomic<long long> evaluation_step_limit;
}  // namespace library_state_detail

inline bool OldRecordSemantics() { return library_state_detail::old_semantics.load(std::memory_order_relaxed); }
inline long long EvaluationStepLimit() {
    return library_state_detail::evaluation_step_limit.load(std::memory_order_relaxed);
}
inline bool ScopeWordReserved(ScopeWord word) {
    switch (word) {
        case kNoScopeWord: return false;
        case kScopeWordMy:
        case kScopeWordCurrentTime: return OldRecordSemantics();
        default: return true;
    }
}

}  // namespace lodax

#endif
