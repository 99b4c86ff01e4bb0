// A fresh temporary directory per test, with small helpers to make files,
// directories and links in it; removed (without the code under test) after.
#ifndef TESTS_VARKEL_UTILS_UTIL_TEMP_TREE_H
#define TESTS_VARKEL_UTILS_UTIL_TEMP_TREE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/varkel_tree_XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
    }
    ~TempTree() {
        std::error_code ec;
        // Give back rights a test took away, so the clean-up can finish.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    std::string dir(const std::string& rel) const {
        std::filesystem::create_directories(path(rel));
        return path(rel);
    }
    std::string file(const std::string& rel, const std::string& text = "x") const {
        std::ofstream(path(rel), std::ios::binary) << text;
        return path(rel);
    }
    std::string link(const std::string& rel, const std::string& target) const {
        EXPECT_EQ(::symlink(target.c_str(), path(rel).c_str()), 0);
        return path(rel);
    }
    static bool exists(const std::string& p) {
        struct stat sb;
        return ::lstat(p.c_str(), &sb) == 0;
    }

private:
    std::string root_;
};

#endif
