// Fuzz target: contact strings and version-1 route lists as they arrive in
// records, address files and command lines.  Parsing, regenerating and
// reading back must never crash; a valid contact's canonical text must
// parse to the same canonical text.  The free contact utilities read the
// same texts.
#include "varkel_io/messaging/contact_text.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/sinful.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<SourceRoute> routes;
    std::string host, port;
    parse_route_list(text.c_str(), routes, &host, &port);
    ContactParams params;
    if (decode_contact_params(text.c_str(), params)) {
        ContactParams back;
        if (!decode_contact_params(encode_contact_params(params).c_str(), back) || back != params) abort();
    }
    Sinful contact(text.c_str());
    if (contact.valid() && contact.asText()) {
        Sinful again(contact.asText());
        if (!again.valid() || std::string(again.asText()) != contact.asText()) abort();
        if (contact.asV1Text()) Sinful from_v1(contact.asV1Text());
    }
    free(host_from_address(text.c_str()));
    port_from_address(text.c_str());
    if (is_valid_sinful(text.c_str()) && port_from_sinful(text.c_str()) < 0) abort();
    unsigned char address[4], mask[4];
    parse_ipv4_dotted(text.c_str(), address, mask, true);
    parse_ipv4_dotted(text.c_str(), nullptr, nullptr, false);
    return 0;
}
