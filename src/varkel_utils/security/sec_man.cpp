// The security manager's session-cache selection; see sec_man.h.
#include "varkel_utils/security/sec_man.h"

#include "varkel_utils/security/key_cache.h"

// Passes each call straight to free functions that keep the current tag and its cache; nothing is
// stored here.
void SecMan::selectSessionCache(const std::string& tag) { set_current_session_tag(tag); }

const std::string& SecMan::currentTag() { return current_session_tag(); }

void SecMan::clearCurrentSessionCache() { current_session_cache().clear(); }
