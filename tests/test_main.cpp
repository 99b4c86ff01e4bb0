// The main of every test binary that links the library body: the test
// program's start-up runs before the first test, as a program's start-up
// runs before its work, so no test depends on what another test happened
// to construct first.
#include <gtest/gtest.h>

#include "varkel_daemon_core.v6/test_startup.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    start_test_program();
    return RUN_ALL_TESTS();
}
