// same_user_and_domain: comparison of «user@domain» texts.  The answer is
// used to authorise, so it fails closed: an unknown mode is "different", and
// a short domain stands for a longer dotted one only when that longer one is
// the pool's own UID_DOMAIN (otherwise «corp» would match any
// «corp.anything»).
#include <cstdlib>
#include <cstring>
#include <string>

#include "varkel_utils/config/param_info.h"
#include "platform/ascii_text.h"
#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/identity/uids.h"

namespace {

std::string configured_uid_domain() {
    OwnedText value(param_get_string("UID_DOMAIN"));
    return value ? value.get() : "";
}

// True when `shorter` is the first label of `longer` («corp» and «corp.x»).
bool is_first_label_of(const std::string& shorter, const std::string& longer) {
    return !shorter.empty() && longer.size() > shorter.size() && longer[shorter.size()] == '.' &&
           ascii_strnicmp(shorter.c_str(), longer.c_str(), shorter.size()) == 0;
}

}  // namespace

bool same_user_and_domain(const char* name1, const char* name2, int options) {
    if (!name1 || !name2) return false;
    const char* at1 = strchr(name1, '@');
    const char* at2 = strchr(name2, '@');
    size_t len1 = at1 ? static_cast<size_t>(at1 - name1) : strlen(name1);
    size_t len2 = at2 ? static_cast<size_t>(at2 - name2) : strlen(name2);
    if (len1 != len2 || memcmp(name1, name2, len1) != 0) return false;

    int mode = options == 0 ? 2 : (options & 0xf);
    if (mode == 1) return true;
    if (mode != 2 && mode != 3) return false;

    bool missing_is_uid_domain = options == 0 || (options & 0x10);
    std::string uid_domain;
    bool uid_domain_read = false;
    auto resolve = [&](const char* at) -> std::string {
        const char* domain = at ? at + 1 : nullptr;
        if ((domain && strcmp(domain, ".") == 0) || (!domain && missing_is_uid_domain)) {
            if (!uid_domain_read) {
                uid_domain = configured_uid_domain();
                uid_domain_read = true;
            }
            return uid_domain;
        }
        return domain ? domain : "";
    };
    std::string d1 = resolve(at1);
    std::string d2 = resolve(at2);
    if (ascii_stricmp(d1.c_str(), d2.c_str()) == 0) return true;
    if (mode == 3) return false;

    if (!uid_domain_read) uid_domain = configured_uid_domain();
    const std::string& longer = d1.size() > d2.size() ? d1 : d2;
    const std::string& shorter = d1.size() > d2.size() ? d2 : d1;
    return is_first_label_of(shorter, longer) && ascii_stricmp(longer.c_str(), uid_domain.c_str()) == 0;
}
