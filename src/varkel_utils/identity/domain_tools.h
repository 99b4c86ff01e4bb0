// The current user and domain, and account names written «domain\name».
//
// Identities come from the platform layer's tokens: the calling thread's
// impersonated identity when it has one, else the process's.
#ifndef VARKEL_UTILS_IDENTITY_DOMAIN_TOOLS_H
#define VARKEL_UTILS_IDENTITY_DOMAIN_TOOLS_H

#include <cstdlib>
#include <memory>

#include "platform/identity.h"

class MyString;

// The calling thread's token, else the process's; the caller closes it.
platform::TokenHandle current_access_token();

// Malloc'd copies (freed by the caller); null on failure.
char* current_user_domain();
char* my_username();

// Holds one of the malloc'd texts of the identity functions and frees it.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

// Names equal ignoring case and, when domain1 is given and not empty, the
// domains too (domain2 must then be given).
bool domain_name_match(const char* name1, const char* name2, const char* domain1, const char* domain2);

// Splits «domain\name» in place at the last backslash; without one the
// domain is null and the name the whole text.  Answers the name.
char* split_domain_name(char* text, char** domain, char** name);

// «domain\name», or the name alone without a domain; a null name is a
// programming error.
void join_domain_name(const char* domain, const char* name, MyString& out);

#endif
