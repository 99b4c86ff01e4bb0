// ErrorStack: owned chain of failure entries; see error_stack.h.
//
// Invariant: every non-null text and every entry reached through `next` is
// owned by this stack and released by clear().
#include "varkel_utils/log/error_stack.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps failure entries in a singly linked chain behind a head object. Pushes insert right after
// the head, so depth 0 is the latest failure, and the depth queries share one bounded lookup.
// Texts come from strdup or malloc and are released with free(), while entries use new and delete.
// Nothing here locks, so threads sharing a stack must serialize their calls.
char* dup_or_null(const char* text) { return text ? strdup(text) : nullptr; }

}  // namespace

ErrorStack::ErrorStack() : subsystem(nullptr), code(0), message(nullptr), next(nullptr) {}

ErrorStack::ErrorStack(const ErrorStack& other) : ErrorStack() { copyEntriesFrom(other); }

ErrorStack& ErrorStack::operator=(const ErrorStack& other) {
    // Self-assignment must be skipped, because clear() would release the very entries about to be
    // copied.
    if (this != &other) {
        clear();
        copyEntriesFrom(other);
    }
    return *this;
}

ErrorStack::~ErrorStack() { clear(); }

void ErrorStack::clear() {
    free(subsystem);
    free(message);
    subsystem = nullptr;
    message = nullptr;
    code = 0;
    ErrorStack* entry = next;
    next = nullptr;
    while (entry) {
        ErrorStack* older = entry->next;
        entry->next = nullptr;  // keep the entry's destructor from walking on
        delete entry;
        entry = older;
    }
}

// Replaces the head's own fields but appends the other stack's entries behind those already held:
// a chain A, B given C, D becomes A, B, C, D. Assignment therefore calls clear() first to get a
// plain copy.
void ErrorStack::copyEntriesFrom(const ErrorStack& other) {
    free(subsystem);
    free(message);
    subsystem = dup_or_null(other.subsystem);
    message = dup_or_null(other.message);
    code = other.code;

    ErrorStack* tail = this;
    while (tail->next) tail = tail->next;
    for (const ErrorStack* src = other.next; src; src = src->next) {
        auto* copy = new ErrorStack;
        copy->subsystem = dup_or_null(src->subsystem);
        copy->message = dup_or_null(src->message);
        copy->code = src->code;
        tail->next = copy;
        tail = copy;
    }
}

void ErrorStack::pushEntry(const char* sub, int32_t entry_code, const char* text) {
    auto* entry = new ErrorStack;
    entry->subsystem = dup_or_null(sub);
    entry->code = entry_code;
    entry->message = dup_or_null(text);
    entry->next = next;
    next = entry;
}

void ErrorStack::pushEntryf(const char* sub, int32_t entry_code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring vsnprintf consumes args, so the second, writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);

    char* text = nullptr;
    // A formatting or allocation failure leaves text null; the entry is still pushed with its
    // code, and messageAt() then answers "".
    if (length >= 0) {
        text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (text) vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);

    auto* entry = new ErrorStack;
    entry->subsystem = dup_or_null(sub);
    entry->code = entry_code;
    entry->message = text;
    entry->next = next;
    next = entry;
}

bool ErrorStack::pop() {
    ErrorStack* newest = next;
    if (!newest) return false;
    next = newest->next;
    // Detach before deleting, or the entry's destructor would release the older entries that the
    // head now owns.
    newest->next = nullptr;
    delete newest;
    return true;
}

bool ErrorStack::isEmpty() const { return subsystem == nullptr && message == nullptr && next == nullptr; }

// A negative depth counts as 0; a depth past the oldest entry gives null.
const ErrorStack* ErrorStack::entryAt(int depth) const {
    if (depth < 0) depth = 0;
    const ErrorStack* entry = next;
    while (entry && depth > 0) {
        entry = entry->next;
        --depth;
    }
    return entry;
}

int32_t ErrorStack::codeAt(int depth) const {
    const ErrorStack* entry = entryAt(depth);
    // A result of 0 can mean no such entry or an entry whose code is 0.
    return entry ? entry->code : 0;
}

const char* ErrorStack::subsystemAt(int depth) const {
    const ErrorStack* entry = entryAt(depth);
    return entry ? entry->subsystem : nullptr;
}

const char* ErrorStack::messageAt(int depth) const {
    const ErrorStack* entry = entryAt(depth);
    return (entry && entry->message) ? entry->message : "";
}

// Entries {A, 1, x} and {B, 2, null}, newest first, give "A:1:x|B:2:". The head's own fields are
// left out, unlike in walk().
std::string ErrorStack::joinedText(bool line_feeds) const {
    std::string text;
    for (const ErrorStack* entry = next; entry; entry = entry->next) {
        if (entry != next) text += line_feeds ? '\n' : '|';
        if (entry->subsystem) text += entry->subsystem;
        text += ':';
        text += std::to_string(entry->code);
        text += ':';
        if (entry->message) text += entry->message;
    }
    return text;
}

void ErrorStack::walk(Visitor visitor, void* user) const {
    // The head is visited first, but only when one of its own fields is set.
    if (code != 0 || subsystem || message) {
        if (!visitor(user, code, subsystem, message)) return;
    }
    for (const ErrorStack* entry = next; entry; entry = entry->next) {
        if (!visitor(user, entry->code, entry->subsystem, entry->message)) return;
    }
}
