// See domain_tools.h.
#include "varkel_utils/identity/domain_tools.h"

#include <cstring>

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"

// Finds out whom the calling thread acts as, and compares, splits and joins account names. The
// thread's own token is preferred and the process token is the fallback; a token opened for a
// domain lookup is closed again before the answer is built.
platform::TokenHandle current_access_token() {
    platform::TokenHandle token = platform::open_thread_token();
    return token != platform::kNoToken ? token : platform::open_process_token();
}

char* current_user_domain() {
    platform::TokenHandle token = current_access_token();
    platform::Identity id;
    bool ok = platform::token_identity(token, &id);
    platform::close_token(token);
    return ok ? strdup(id.domain.c_str()) : nullptr;
}

char* my_username() {
    std::string user = platform::thread_identity().user;
    return user.empty() ? nullptr : strdup(user.c_str());
}

bool domain_name_match(const char* name1, const char* name2, const char* domain1, const char* domain2) {
    if (!name1 || !name2 || ascii_stricmp(name1, name2) != 0) return false;
    // Only domain1 decides whether domains count: when it is null or empty, "bob" matches "BOB"
    // whatever domain2 holds.
    if (domain1 && *domain1) return domain2 && ascii_stricmp(domain1, domain2) == 0;
    return true;
}

char* split_domain_name(char* text, char** domain, char** name) {
    char* dom = nullptr;
    char* nm = text;
    if (text) {
        // "a\b\c" splits into "a\b" and "c". Both results point into text, so they live only as
        // long as it does.
        if (char* sep = strrchr(text, '\\')) {
            *sep = '\0';
            dom = text;
            nm = sep + 1;
        }
    }
    if (domain) *domain = dom;
    if (name) *name = nm;
    return nm;
}

void join_domain_name(const char* domain, const char* name, MyString& out) {
    VARKEL_ASSERT(name);
    if (domain) {
        out.format("%s\\%s", domain, name);
    } else {
        out = name;
    }
}
