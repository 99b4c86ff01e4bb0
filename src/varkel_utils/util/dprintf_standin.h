// Stand-in for the debug log's entry point until the debug log itself is
// merged: the same declaration, writing the message to standard error.  Only
// ext_array.cpp includes it; drop this file and its .cpp when the real log
// arrives, and include the real header there instead.
//
// The C library's stdio.h declares a POSIX dprintf(int fd, ...) returning
// int; a translation unit that sees both declarations does not compile, so
// nothing that includes this header may include <cstdio>.
#ifndef VARKEL_UTILS_UTIL_DPRINTF_STANDIN_H
#define VARKEL_UTILS_UTIL_DPRINTF_STANDIN_H

enum : int { D_ALWAYS = 0 };

void dprintf(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
