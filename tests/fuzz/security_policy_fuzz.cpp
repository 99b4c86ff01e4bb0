// Fuzz target: the texts a security peer or a parent process controls.  The
// input is an exported session text, a NUL, the client's method list, a NUL
// and the daemon's.  Importing must end with true or false; reconciling must
// give either no record or one holding only the negotiated attributes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "varkel_io/security/sec_man.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

std::string field(const std::string& input, size_t& start) {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    std::string out = start <= input.size() ? input.substr(start, end - start) : std::string();
    start = end + 1;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    const std::string exported = field(input, start);
    const std::string client_methods = field(input, start);
    const std::string daemon_methods = field(input, start);

    compat_lodax::Lodax policy;
    SecMan::ImportSecSessionInfo(exported.c_str(), policy);

    compat_lodax::Lodax client, daemon;
    for (compat_lodax::Lodax* side : {&client, &daemon}) {
        side->InsertLiteral("Authentication", "OPTIONAL");
        side->InsertLiteral("Encryption", "OPTIONAL");
        side->InsertLiteral("Integrity", "OPTIONAL");
    }
    client.InsertLiteral("AuthMethods", client_methods);
    daemon.InsertLiteral("AuthMethods", daemon_methods);
    client.InsertLiteral("CryptoMethods", client_methods);
    daemon.InsertLiteral("CryptoMethods", daemon_methods);
    auto negotiated = SecMan::ReconcileSecurityPolicyAds(client, daemon);
    if (negotiated && negotiated->size() > 8) abort();
    return 0;
}
