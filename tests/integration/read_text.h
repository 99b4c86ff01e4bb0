// The whole text of a file the test daemon writes ("" while there is none).
#ifndef TESTS_INTEGRATION_READ_TEXT_H
#define TESTS_INTEGRATION_READ_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

#endif
