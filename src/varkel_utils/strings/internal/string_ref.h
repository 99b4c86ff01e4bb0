// Non-owning references to C texts, compared byte-wise (StringRef) or
// ignoring ASCII case (StringRefNoCase).  A null reference equals only
// another null reference and orders before every text.
#ifndef VARKEL_UTILS_STRINGS_STRING_REF_H
#define VARKEL_UTILS_STRINGS_STRING_REF_H

class StringRef {
public:
    StringRef(const char* text = nullptr) : text_(text) {}
    const char* c_str() const { return text_; }
    bool isNull() const { return text_ == nullptr; }

private:
    const char* text_;
};

class StringRefNoCase {
public:
    StringRefNoCase(const char* text = nullptr) : text_(text) {}
    const char* c_str() const { return text_; }
    bool isNull() const { return text_ == nullptr; }

private:
    const char* text_;
};

bool operator==(const StringRef& a, const StringRef& b);
bool operator==(const StringRef& a, const char* b);
bool operator<(const StringRef& a, const StringRef& b);
bool operator<(const StringRef& a, const char* b);

bool operator==(const StringRefNoCase& a, const StringRefNoCase& b);
bool operator==(const StringRefNoCase& a, const char* b);
bool operator<(const StringRefNoCase& a, const char* b);

#endif
