// The usage record of a job's run (user and system time) and its two text
// forms: the usage line of an event body and the text of a record
// attribute.
//
// Invariants: times are whole seconds that fit 32 bits; a text whose days,
// hours, minutes and seconds add up to more than that is refused, never
// wrapped.  Nothing here depends on the process locale.
#ifndef VARKEL_UTILS_EVENTLOG_RESOURCE_USAGE_H
#define VARKEL_UTILS_EVENTLOG_RESOURCE_USAGE_H

#include <cstdint>
#include <cstdio>
#include <string>

struct ResourceUsage {
    int32_t userSeconds = 0;
    int32_t userMicroseconds = 0;
    int32_t systemSeconds = 0;
    int32_t systemMicroseconds = 0;
};

// Appends "\tUsr D HH:MM:SS, Sys D HH:MM:SS" (no line end).
bool appendUsageLine(std::string& out, const ResourceUsage& usage);
// Scans a usage line from the stream, leaving the rest of the line unread:
// 1, or 0 when a number is missing or a time does not fit.
int readUsageLine(FILE* file, ResourceUsage& usage);
// "Usr D HH:MM:SS, Sys D HH:MM:SS" in a malloc'd buffer the caller frees.
char* usageToText(const ResourceUsage& usage);
// Reads the text of usageToText (leading white space skipped).
bool usageFromText(const char* text, ResourceUsage& usage);

#endif
