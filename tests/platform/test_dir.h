// A fresh temporary directory for one test, removed with its contents after.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

class TestDir {
public:
    TestDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "varkel-test-XXXXXX").string();
        char* made = mkdtemp(templ.data());
        if (made) path_ = made;
    }
    ~TestDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TestDir(const TestDir&) = delete;
    TestDir& operator=(const TestDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
