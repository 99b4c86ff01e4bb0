// Helpers shared by the broker, its listener and its client.
#include "brx/brx_protocol.h"

#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

std::string brx_record_text(const compat_lodax::Lodax& record) {
    std::string text;
    formatAd(text, record);
    // One line in the log: the printed form puts each attribute on a line.
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string brx_bracketed(const std::string& address) {
    if (!address.empty() && address.front() == '<') return address;
    return "<" + address + ">";
}

int brx_put_record(Stream* stream, const compat_lodax::Lodax& record) {
    return putLodax(stream, record, LODAX_PUT_PRIVATE_AS_IS, nullptr);
}
