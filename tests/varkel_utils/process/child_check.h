// CHILD_CHECK: a check for the body of a test child process (a death-test
// child that re-runs the test program), where a gtest failure would not
// reach the parent: a broken check prints its line and ends the child with
// status 1, which the parent's EXPECT_EXIT reports.
#ifndef TESTS_VARKEL_UTILS_PROCESS_CHILD_CHECK_H
#define TESTS_VARKEL_UTILS_PROCESS_CHILD_CHECK_H

#include <unistd.h>

#include <cstdio>

#define CHILD_CHECK(cond)                                                           \
    do {                                                                            \
        if (!(cond)) {                                                              \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            _exit(1);                                                               \
        }                                                                           \
    } while (0)

#endif
