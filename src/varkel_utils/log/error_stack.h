// ErrorStack: the chain of {subsystem, code, message} entries through which
// library operations explain a failure to their caller.
//
// The object a caller declares is the head; entries hang behind it, newest
// first (depth 0). The head's own fields stay empty in normal use. Every text
// is owned (malloc/free) and every copy is deep, so two stacks never share
// storage.
#ifndef VARKEL_UTILS_LOG_ERROR_STACK_H
#define VARKEL_UTILS_LOG_ERROR_STACK_H

#include <cstdint>
#include <string>

class ErrorStack {
public:
    // Visitor of walk(): answer false to stop the walk.
    using Visitor = bool (*)(void* user, int32_t code, const char* subsystem, const char* message);

    ErrorStack();
    ErrorStack(const ErrorStack& other);
    ErrorStack& operator=(const ErrorStack& other);
    ~ErrorStack();

    void copyEntriesFrom(const ErrorStack& other);
    void pushEntry(const char* subsystem, int32_t code, const char* message);
    void pushEntryf(const char* subsystem, int32_t code, const char* format, ...) __attribute__((format(printf, 4, 5)));
    bool pop();
    bool isEmpty() const;

    int32_t codeAt(int depth) const;
    const char* subsystemAt(int depth) const;
    const char* messageAt(int depth) const;

    // Entries newest first as "subsystem:code:message", separated by '|' or,
    // with the flag, by a line feed. A null text renders as empty.
    std::string joinedText(bool line_feeds = false) const;
    void walk(Visitor visitor, void* user) const;

    // Entry fields; public because the head doubles as an entry.
    char* subsystem;
    int32_t code;
    char* message;
    ErrorStack* next;

private:
    void clear();
    const ErrorStack* entryAt(int depth) const;
};

#endif
