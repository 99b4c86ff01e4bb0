// Fuzz target: job event bodies as a log reader meets them.  The first byte
// chooses the event class (its low five bits index the numbers below) and
// whether the header is read first (bit 5); the rest is the text.  Every
// reader must answer 0 or 1 and stay within its input, and whatever it read
// must write back in text and record form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace {

// Every number with a class of its own, and some that read as FutureEvent.
const int kNumbers[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 31, 39, 40, -1};
const size_t kNumberCount = sizeof kNumbers / sizeof kNumbers[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int number = kNumbers[(data[0] & 0x1f) % kNumberCount];
    const bool with_header = (data[0] & 0x20) != 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    FILE* file = fmemopen(text.empty() ? nullptr : &text[0], text.size(), "r");
    if (!file) return 0;

    std::unique_ptr<ULogEvent> event(createEventByNumber(number));
    bool got_end_line = false;
    int result = with_header ? event->getEvent(file, got_end_line) : event->readEvent(file, got_end_line);
    fclose(file);
    if (result != 0 && result != 1) abort();

    std::string out;
    event->formatEventText(out, ULOG_FORMAT_ISO_DATE | ULOG_FORMAT_UTC);
    std::unique_ptr<compat_lodax::Lodax> record(event->toLodax(true));
    if (record) {
        std::string xml;
        formatAdAsXml(xml, *record);
        // A record may hold no usable EventTypeNumber (negative numbers are
        // not written, a body line may replace it): then there is no event.
        std::unique_ptr<ULogEvent> back(createEventFromLodax(record.get()));
        if (back) back->formatBody(xml);
    }
    return 0;
}
