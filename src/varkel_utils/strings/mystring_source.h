// Line sources for MyString::readLine: an abstract source, one over a
// character buffer and one over a FILE.  Each line is returned with its line
// feed.  A source that owns its buffer or file releases it when destroyed.
#ifndef VARKEL_UTILS_STRINGS_MYSTRING_SOURCE_H
#define VARKEL_UTILS_STRINGS_MYSTRING_SOURCE_H

#include <cstdint>
#include <cstdio>

class MyString;

class MyStringSource {
public:
    virtual ~MyStringSource() = default;
    // Next line into out (replacing, or appending); false at the end.
    virtual bool readLine(MyString& out, bool append = false) = 0;
    virtual bool atEnd() const = 0;
};

class MyStringCharSource : public MyStringSource {
public:
    // owns_buffer: the buffer came from malloc and is freed with the source.
    explicit MyStringCharSource(char* buffer = nullptr, bool owns_buffer = true)
        : buffer_(buffer), owns_buffer_(owns_buffer) {}
    ~MyStringCharSource() override;
    MyStringCharSource(const MyStringCharSource&) = delete;
    MyStringCharSource& operator=(const MyStringCharSource&) = delete;

    bool readLine(MyString& out, bool append = false) override;
    bool atEnd() const override;
    int position() const { return position_; }

private:
    char* buffer_;
    int32_t position_ = 0;
    bool owns_buffer_;
};

class MyStringFpSource : public MyStringSource {
public:
    explicit MyStringFpSource(FILE* file = nullptr, bool owns_file = false) : file_(file), owns_file_(owns_file) {}
    ~MyStringFpSource() override;
    MyStringFpSource(const MyStringFpSource&) = delete;
    MyStringFpSource& operator=(const MyStringFpSource&) = delete;

    bool readLine(MyString& out, bool append = false) override;
    bool atEnd() const override;

private:
    FILE* file_;
    bool owns_file_;
};

#endif
