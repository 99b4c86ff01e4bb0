// See resource_usage.h.  The day-and-time parts are read as 64-bit numbers
// and added up with overflow checks: a log may hold any digits.
#include "varkel_utils/eventlog/internal/resource_usage.h"

#include <cstdlib>
#include <limits>

#include "lodax/c_locale.h"
#include "platform/ascii_text.h"
#include "varkel_utils/eventlog/internal/event_support.h"
#include "varkel_utils/log/fatal_error.h"

namespace {

// Shared by the log line and the record text, so both look alike. The reading patterns and the
// hand-written scan below must follow any change to it.
const char kUsageFormat[] = "Usr %d %02d:%02d:%02d, Sys %d %02d:%02d:%02d";

// 93784 seconds come out as "1 02:03:04": 93784 / 86400 is 1, the remainder 7384 holds 2 hours,
// 93784 % 3600 is 184 and holds 3 minutes, and 93784 % 60 is 4.
void append_usage(std::string& out, const ResourceUsage& usage) {
    const int32_t user = usage.userSeconds;
    const int32_t system = usage.systemSeconds;
    lodax::AppendFormatC(out, kUsageFormat, user / 86400, (user % 86400) / 3600, (user % 3600) / 60, user % 60,
                         system / 86400, (system % 86400) / 3600, (system % 3600) / 60, system % 60);
}

// days, hours, minutes, seconds -> seconds, when the sum fits 32 bits.
bool usage_seconds(const long long parts[4], int32_t& out) {
    // Weights in the order of the parts, so 1, 2, 3, 4 give 86400 + 7200 + 180 + 4 = 93784.
    static const long long kScale[4] = {86400, 3600, 60, 1};
    long long total = 0;
    for (int i = 0; i < 4; ++i) {
        long long scaled;
        // Eighteen digits of days times 86400 goes past 64 bits, so the product needs a check as
        // well as the sum. The product comes first because the addition uses it.
        if (__builtin_mul_overflow(parts[i], kScale[i], &scaled) || __builtin_add_overflow(total, scaled, &total)) {
            return false;
        }
    }
    // The largest usage that passes is 24855 days 03:14:07, which is 2147483647 seconds.
    if (total < std::numeric_limits<int32_t>::min() || total > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(total);
    return true;
}

// Both times are converted before either is stored, so a failure leaves usage exactly as it was.
bool store_usage(const long long user[4], const long long system[4], ResourceUsage& usage) {
    int32_t user_seconds;
    int32_t system_seconds;
    if (!usage_seconds(user, user_seconds) || !usage_seconds(system, system_seconds)) return false;
    usage.userSeconds = user_seconds;
    usage.systemSeconds = system_seconds;
    return true;
}

// "HH:MM:SS" with exactly two digits each, the writer's form below 100
// hours, and no digit after it.
bool take_two_digit_clock(eventlog_detail::LineCursor& in, long long parts[4]) {
    const std::string_view rest = in.rest();
    // The length test comes first because the two colon tests and the digit reads index straight
    // into the text.
    if (rest.size() < 8 || rest[2] != ':' || rest[5] != ':') return false;
    const int hours = eventlog_detail::two_digits(rest.data());
    const int minutes = eventlog_detail::two_digits(rest.data() + 3);
    const int seconds = eventlog_detail::two_digits(rest.data() + 6);
    // A negative result from two_digits marks a pair that is not a number. A digit right after the
    // eighth character means longer seconds, such as "01:02:345", which the general form must
    // read. The cursor has not moved yet, so the caller can try again.
    if (hours < 0 || minutes < 0 || seconds < 0 || (rest.size() > 8 && rest[8] >= '0' && rest[8] <= '9')) return false;
    parts[1] = hours;
    parts[2] = minutes;
    parts[3] = seconds;
    in.advance(8);
    return true;
}

// "D H:M:S", each part 1 to 18 digits.
bool take_usage_time(eventlog_detail::LineCursor& in, long long parts[4]) {
    // Eighteen digits fit a signed 64-bit number whatever they are; nineteen might not.
    if (!in.digits(parts[0], 18) || !in.take(' ')) return false;
    if (take_two_digit_clock(in, parts)) return true;
    return in.digits(parts[1], 18) && in.take(':') && in.digits(parts[2], 18) && in.take(':') &&
           in.digits(parts[3], 18);
}

// The writer's usage line (after its tabs), read in place from the
// stream's buffer up to its last number as the general scan reads it; false
// (nothing taken) for any other text.
bool scan_usage_fast(FILE* file, long long user[4], long long system[4]) {
    std::string_view line;
    if (!eventlog_detail::buffered_text(file, line)) return false;
    eventlog_detail::LineCursor in(line);
    // Ending at the last buffered character is refused, because the final number might go on in
    // text not yet in the buffer.
    if (in.skip('\t') == 0 || !in.take("Usr ") || !take_usage_time(in, user) || !in.take(", Sys ") ||
        !take_usage_time(in, system) || in.at_end()) {
        return false;
    }
    // The stream moves only here, after the whole line has matched, so a refusal leaves the
    // general scan to start from the same place. What follows the last number stays in the stream.
    eventlog_detail::stream_skip(file, static_cast<size_t>(in.here() - line.data()));
    return true;
}

}  // namespace

// Adds no line end; the caller has to finish the line.
bool appendUsageLine(std::string& out, const ResourceUsage& usage) {
    out += '\t';
    append_usage(out, usage);
    return true;
}

// Returns 1 when both times were read and stored, otherwise 0 with usage unchanged. Times that are
// well formed but too large for 32 bits also give 0, and by then their text has been taken from
// the stream.
int readUsageLine(FILE* file, ResourceUsage& usage) {
    long long u[4];
    long long s[4];
    if (scan_usage_fast(file, u, s)) return store_usage(u, s, usage) ? 1 : 0;
    int items = eventlog_detail::scan_log_fields(file, "\tUsr %lld %lld:%lld:%lld, Sys %lld %lld:%lld:%lld",
                                                 {&u[0], &u[1], &u[2], &u[3], &s[0], &s[1], &s[2], &s[3]});
    // Fewer than 8 items leaves some of the numbers unset, so they must not reach store_usage.
    if (items < 8) return 0;
    return store_usage(u, s, usage) ? 1 : 0;
}

// The caller owns the result and must release it with free. The largest usage of two positive
// times takes 38 characters, well inside the 128 bytes.
char* usageToText(const ResourceUsage& usage) {
    std::string text;
    append_usage(text, usage);
    char* result = static_cast<char*>(malloc(128));
    VARKEL_ASSERT_AS(result != nullptr, "result != 0");
    snprintf(result, 128, "%s", text.c_str());
    return result;
}

// Accepts what usageToText writes, after any leading white space. Null, incomplete or too large
// input gives false and leaves usage alone.
bool usageFromText(const char* text, ResourceUsage& usage) {
    if (text == nullptr) return false;
    while (ascii_isspace(static_cast<unsigned char>(*text))) ++text;
    long long u[4];
    long long s[4];
    int items = lodax::ScanTextC(text, "Usr %lld %lld:%lld:%lld, Sys %lld %lld:%lld:%lld", &u[0], &u[1], &u[2], &u[3],
                                 &s[0], &s[1], &s[2], &s[3]);
    if (items < 8) return false;
    return store_usage(u, s, usage);
}
