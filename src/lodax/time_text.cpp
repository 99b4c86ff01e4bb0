// Integer, real and time texts.  All arithmetic here is checked: instants
// and durations far outside the calendar produce a text, never undefined
// behaviour.
#include "lodax/internal/time_text.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lodax/c_locale.h"
#include "lodax/internal/library_utils.h"

namespace lodax {

// Digits are produced last first, so they are written backwards from the end of the buffer and
// appended in one piece; the longest text, 19 digits and a sign, fits in the 24 bytes.
void AppendInteger(std::string& out, long long value) {
    char buf[24];
    char* p = buf + sizeof buf;
    // Work in unsigned so the smallest 64-bit value negates correctly.
    unsigned long long u =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // The body runs at least once, so 0 gives "0" rather than an empty text.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (value < 0) *--p = '-';
    out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

int InfinitySign(double value) {
    if (!std::isinf(value)) return 0;
    return value < 0 ? -1 : 1;
}

bool IsNaN(double value) { return std::isnan(value); }

void AppendRealText(std::string& out, double value, bool old_syntax) {
    // Zero is settled first and printed as "0.0", with negative zero keeping its sign as "-0.0",
    // whichever syntax is asked for.
    if (value == 0.0) {
        AppendFormatC(out, "%.1f", value);
    } else if (IsNaN(value)) {
        out += "real(\"NaN\")";
    } else if (InfinitySign(value) < 0) {
        out += "real(\"-INF\")";
    } else if (InfinitySign(value) > 0) {
        out += "real(\"INF\")";
    } else if (!old_syntax) {
        AppendFormatC(out, "%1.15E", value);
    } else {
        std::string text;
        AppendFormatC(text, "%.16G", value);
        // %G drops the point of a whole value: 3.0 comes out as "3", which would read back as an
        // integer, so it becomes "3.0"; "1E+20" already has its E and stays.
        if (text.find_first_of(".Ee") == std::string::npos) text += ".0";
        out += text;
    }
}

void AppendAbsTimeText(std::string& out, long long seconds, int offset) {
    long long instant;
    struct tm broken;
    bool ok = !__builtin_add_overflow(seconds, static_cast<long long>(offset), &instant);
    int64_t t = instant;
    if (ok && UtcBreakdown(&t, &broken)) {
        char buf[64];
        size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &broken);
        out.append(buf, n);
    } else {
        // Beyond the calendar the C library can show: the raw epoch seconds.
        AppendInteger(out, seconds);
    }
    // Widened before negating, so the smallest int does not overflow. An offset of -19800 gives
    // 19800, written as "-05:30"; seconds beyond a whole minute are dropped.
    long long magnitude = offset < 0 ? -static_cast<long long>(offset) : offset;
    AppendFormatC(out, "%c%02lld:%02lld", offset > 0 ? '+' : '-', magnitude / 3600, (magnitude / 60) % 60);
}

void AppendRelTimeText(std::string& out, double x) {
    if (x < 0) {
        out += '-';
        x = -x;
    }
    // Durations beyond 64-bit seconds (or NaN) have no meaningful text; they
    // are written as their whole-second bound so no conversion overflows.
    long long n = 0;
    double f = 0.0;
    if (std::isfinite(x)) {
        // The cap lies just below the largest 64-bit value, about 9.22e18, so the cast is always
        // in range.
        n = x >= 9.2e18 ? 9200000000000000000LL : static_cast<long long>(x);
        f = x - std::floor(x);
    }
    // For x = 93792.5 this gives d = 1, h = 2, m = 3, s = 12 and f = 0.5, written as
    // "1+02:03:12.5".
    long long d = n / 86400, h = (n % 86400) / 3600, m = (n % 3600) / 60, s = n % 60;
    double fs = static_cast<double>(s) + f;
    // The text starts at the largest unit that is not zero: 125 gives "02:05" and 5 gives "05".
    if (d) {
        if (f == 0)
            AppendFormatC(out, "%lld+%02lld:%02lld:%02lld", d, h, m, s);
        else
            AppendFormatC(out, "%lld+%02lld:%02lld:%02g", d, h, m, fs);
    } else if (h) {
        if (f == 0)
            AppendFormatC(out, "%02lld:%02lld:%02lld", h, m, s);
        else
            AppendFormatC(out, "%02lld:%02lld:%02g", h, m, fs);
    } else if (m) {
        if (f == 0)
            AppendFormatC(out, "%02lld:%02lld", m, s);
        else
            AppendFormatC(out, "%02lld:%02g", m, fs);
    } else {
        if (f == 0)
            AppendFormatC(out, "%02lld", s);
        else
            AppendFormatC(out, "%02g", fs);
    }
}

void AppendRelTimeExpression(std::string& out, double seconds) {
    // NaN and the infinities must be caught here: AppendRelTimeText leaves its counts at zero for
    // them and would write "00", losing the value.
    if (IsNaN(seconds)) {
        out += "relTime(real(\"NaN\"))";
    } else if (InfinitySign(seconds) != 0) {
        out += InfinitySign(seconds) < 0 ? "relTime(real(\"-INF\"))" : "relTime(real(\"INF\"))";
    } else {
        out += "relTime(\"";
        AppendRelTimeText(out, seconds);
        out += "\")";
    }
}

}  // namespace lodax
