// The expression library's process-wide state; see library_state.h for the
// threading rules it keeps.
#include "lodax/library_state.h"

#include <atomic>
#include <mutex>

#include "lodax/attr_name_set.h"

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

std::atomic<bool> old_semantics{false};
std::atomic<bool> expression_caching{false};
std::atomic<long long> evaluation_step_limit{10000000};
std::atomic<DebugOutputHandler> debug_handler{nullptr};

std::mutex& ReservedNamesMutex() {
  static std::mutex m;
  return m;
}

// Built on first use and never destroyed, so lookups during static teardown
// stay valid.
AttrNameSet& ReservedNames() {
  static AttrNameSet* names =
      new AttrNameSet{"toplevel", "root", "self", "parent"};
  return *names;
}

}  // namespace

void SetLibraryError(int code, const char* message) {
  LastError& e = ThreadLastError();
  e.code = code;
  e.message = message ? message : "";
}

void SetLibraryError(int code, const std::string& message) {
  SetLibraryError(code, message.c_str());
}

int LastErrorCode() { return ThreadLastError().code; }
const std::string& LastErrorMessage() { return ThreadLastError().message; }

void SetOldRecordSemantics(bool on) {
  std::lock_guard<std::mutex> lock(ReservedNamesMutex());
  old_semantics.store(on);
  AttrNameSet& names = ReservedNames();
  if (on) {
    names.insert("my");
    names.insert("CurrentTime");
  } else {
    names.erase("my");
    names.erase("CurrentTime");
  }
}

bool OldRecordSemantics() { return old_semantics.load(std::memory_order_relaxed); }

void SetEvaluationStepLimit(long long steps) { evaluation_step_limit.store(steps < 1 ? 1 : steps); }
long long EvaluationStepLimit() { return evaluation_step_limit.load(std::memory_order_relaxed); }

bool IsReservedScopeName(const std::string& name) {
  std::lock_guard<std::mutex> lock(ReservedNamesMutex());
  return ReservedNames().count(name) != 0;
}

void SetExpressionCachingSwitch(bool on) { expression_caching.store(on); }
bool ExpressionCachingSwitch() { return expression_caching.load(); }

void SetDebugOutputHandlerFn(DebugOutputHandler handler) { debug_handler.store(handler); }
DebugOutputHandler GetDebugOutputHandler() { return debug_handler.load(); }

void GetLibraryVersion(std::string& version) { version = "8.8.9"; }

void GetLibraryVersionNumbers(int& major, int& minor, int& release) {
  major = 8;
  minor = 8;
  release = 9;
}

}  // namespace lodax
