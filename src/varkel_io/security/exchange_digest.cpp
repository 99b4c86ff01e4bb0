// The digest that binds a session's first records to its key (see
// sec_man.h): what the key-protected confirmation of a new session and the
// proof of a resumed one carry.
//
// Invariants: a record's digest depends only on its attributes and their
// values, not on the order they came in, so the records as sent and as
// received give the same digest unless something changed on the way.
#include <string>

#include "varkel_io/messaging/connection_keys.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

std::string SecMan::recordDigest(const compat_lodax::Lodax& record) {
    std::string text;
    // Every attribute counts, the private ones too; the text is never shown.
    formatAdSorted(text, record, nullptr, nullptr, false);
    return sha256_hex(text);
}

std::string SecMan::exchangeDigest(const std::string& request, const std::string& reply) {
    return sha256_hex("request " + request + "\nreply " + reply + "\n");
}
