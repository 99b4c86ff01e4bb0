// Literal nodes, their factories, and the readers of absolute- and
// relative-time texts.  The readers never look outside the text and never
// overflow: fields are read from at most a few characters, duration parts
// saturate, and dates the C library cannot convert give an ERROR literal.
#include "lodax/literal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

#include "lodax/c_locale.h"
#include "lodax/library_state.h"
#include "lodax/internal/library_utils.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

// atoi of at most len characters: leading digits only.
int ReadDigits(const std::string& s, size_t pos, size_t len) {
    // Stops at the first non-digit or the end of the text: "7-" read with len 2 gives 7. There is
    // no overflow check, so len must stay small; the callers here ask for 2 or 4.
    int v = 0;
    for (size_t i = pos; i < pos + len && i < s.size() && ascii_isdigit(s[i]); ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Null when memory runs out, like any result of CreateFromValue.
Literal* ErrorLiteral() {
    Value v;
    v.SetError();
    return Literal::CreateFromValue(v, 0);
}

}  // namespace

Literal::~Literal() = default;

namespace {

// Also records the library error, so the callers just return null.
bool RefusedAsLiteral(const Value& value) {
    Value::ValueType type = value.GetType();
    if (type == Value::LODAX_VALUE || type == Value::LIST_VALUE || type == Value::SHARED_LIST_VALUE) {
        SetLibraryError(ERR_NOT_A_LITERAL, "list and lodax values are not literals");
        return true;
    }
    return false;
}

}  // namespace

// Checked before the copy is made, so a refused list or record is not copied first.
Literal* Literal::CreateFromValue(const Value& value, int factor) {
    if (RefusedAsLiteral(value)) return nullptr;
    return CreateFromValue(Value(value), factor);
}

// On refusal or lack of memory the value has not been moved from and the caller still has it
// whole.
Literal* Literal::CreateFromValue(Value&& value, int factor) {
    if (RefusedAsLiteral(value)) return nullptr;
    // Read before the move below, after which the value's type can no longer be relied on.
    Value::ValueType type = value.GetType();
    Literal* lit = new (std::nothrow) Literal();
    if (!lit) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    lit->value_ = std::move(value);
    bool number = type == Value::INTEGER_VALUE || type == Value::REAL_VALUE;
    // Set after the move, so the argument replaces any factor the value brought along.
    lit->value_.SetFactor(number ? factor : 0);
    return lit;
}

Literal* Literal::MakeBool(bool b) {
    Value v;
    v.SetBool(b);
    return CreateFromValue(v, 0);
}

// The offset is worked out for the very second that is stored, daylight time included.
Literal* Literal::MakeAbsTime(const AbsTime* t) {
    AbsTime now;
    if (!t) {
        now.secs = CurrentSeconds();
        now.offset = ZoneOffsetAt(now.secs);
        t = &now;
    }
    Value v;
    v.SetAbsTime(*t);
    return CreateFromValue(v, 0);
}

// At 01:02:03 local time a negative argument gives 3723. If the clock time cannot be broken down,
// the result is 0.
Literal* Literal::MakeRelTime(long long secs) {
    if (secs < 0) {
        int64_t now = CurrentSeconds();
        struct tm local;
        secs = LocalBreakdown(&now, &local) ? local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec : 0;
    }
    Value v;
    v.SetRelTime(secs);
    return CreateFromValue(v, 0);
}

Literal* Literal::MakeRelTimeBetween(long long t1, long long t2) {
    if (t1 < 0) t1 = CurrentSeconds();
    if (t2 < 0) t2 = CurrentSeconds();
    Value v;
    // Both are non-negative, so the difference cannot overflow.
    v.SetRelTime(t1 - t2);
    return CreateFromValue(v, 0);
}

// Undefined when no character was read as a number. Text after a number is not looked at, since
// end is compared only with the start.
Literal* Literal::MakeRealFromText(const std::string& text) {
    char* end = nullptr;
    double d = StrToDoubleC(text.c_str(), &end);
    Value v;
    if (end == text.c_str() && d == 0.0) {
        v.SetUndefined();
    } else {
        v.SetReal(d);
    }
    return CreateFromValue(v, 0);
}

int Literal::ZoneOffsetAt(long long secs) { return static_cast<int>(ZoneOffsetSeconds(secs, false)); }

// The minutes carry the sign as well, so the caller can simply add the parts: "-0530" gives -5 and
// -30, which is -19800 seconds.
bool Literal::ParseZoneSuffix(std::string& text, int& hours, int& minutes) {
    size_t n = text.size();
    if (n < 5) return false;
    char sign = text[n - 5];
    if (sign != '+' && sign != '-') return false;
    // All four digits are checked before anything is written, so a refusal leaves the outputs
    // alone.
    for (size_t i = n - 4; i < n; ++i) {
        if (!ascii_isdigit(text[i])) return false;
    }
    hours = ReadDigits(text, n - 4, 2);
    minutes = ReadDigits(text, n - 2, 2);
    if (sign == '-') {
        hours = -hours;
        minutes = -minutes;
    }
    text.erase(n - 5);
    return true;
}

// Takes the zone off the end, then reads a four-digit year and up to five two-digit fields,
// skipping whatever non-digits lie between. "2024-01-05T10:15:00" and "20240105T101500" therefore
// read alike.
Literal* Literal::MakeAbsTimeFromText(std::string s) {
    bool zone_given = false;
    int zone_hours = 0, zone_minutes = 0;
    long n = static_cast<long>(s.size());

    long last = n - 1;
    while (last >= 0 && ascii_isspace(s[last])) --last;
    // The zone parts stay zero, so Z means an offset of 0 rather than the local zone.
    if (last >= 0 && (s[last] == 'z' || s[last] == 'Z')) {
        zone_given = true;
        s.erase(static_cast<size_t>(last), 1);
    } else if (n >= 5 && (s[n - 5] == '+' || s[n - 5] == '-')) {
        zone_given = ParseZoneSuffix(s, zone_hours, zone_minutes);
    } else if (n >= 6 && (s[n - 6] == '+' || s[n - 6] == '-') && s[n - 3] == ':') {
        s.erase(static_cast<size_t>(n - 3), 1);
        zone_given = ParseZoneSuffix(s, zone_hours, zone_minutes);
    }

    long m = static_cast<long>(s.size());
    long pos = 0;
    while (pos < m && !ascii_isdigit(s[pos])) ++pos;
    // Fewer than four characters are left from the first digit on, too few for a year.
    if (pos > m - 4) return ErrorLiteral();

    struct tm fields = {};
    int year = ReadDigits(s, static_cast<size_t>(pos), 4);
    pos += 4;
    // Fields the text does not reach stay zero, so a date alone means midnight. The month is
    // stored from 0, hence the 1 taken off the first slot.
    int* slots[5] = {&fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec};
    for (int i = 0; i < 5; ++i) {
        while (pos < m && !ascii_isdigit(s[pos])) ++pos;
        // A single digit at the very end is not consumed here, and the test after the loop then
        // refuses the text.
        if (pos <= m - 2) {
            *slots[i] = ReadDigits(s, static_cast<size_t>(pos), 2) - (i == 0 ? 1 : 0);
            pos += 2;
        }
    }
    while (pos < m && !ascii_isdigit(s[pos])) ++pos;
    // A digit left over, such as the fraction in "10:15:00.5", makes the text an ERROR literal.
    if (pos < m) return ErrorLiteral();

    fields.tm_year = year - 1900;
    fields.tm_isdst = 0;
    time_t converted = mktime(&fields);
    if (converted == static_cast<time_t>(-1)) return ErrorLiteral();

    long long local_secs = static_cast<long long>(converted);
    int offset = zone_given ? zone_hours * 3600 + zone_minutes * 60 : ZoneOffsetAt(local_secs);
    AbsTime t;
    // mktime read the fields as local standard time. Adding the standard offset turns them into
    // the same fields read as UTC, and subtracting the text's offset gives the true instant. With
    // a local zone of +1 hour, "1970-01-01T12:00:00+0200" goes 39600 + 3600 - 7200 = 36000, which
    // is 10:00 UTC.
    t.secs = local_secs + ZoneOffsetSeconds(local_secs, true) - offset;
    t.offset = offset;
    return MakeAbsTime(&t);
}

// Reads from the end backwards: seconds, minutes, hours, days, then a sign, each optional but in
// that order. "1+02:03:04" gives 86400 + 7200 + 180 + 4 = 93784, and "2h30m" gives 9000. Empty
// text gives 0.
Literal* Literal::MakeRelTimeFromText(std::string s) {
    // Parts are capped so that no sum can overflow; no real duration is near.
    const long long kPartCap = 1000000000000LL;
    long i = static_cast<long>(s.size()) - 1;
    // Both helpers move the shared index i, which always stands on the next unread character, or
    // at -1 when the text is used up.
    auto skip_blanks = [&]() {
        while (i >= 0 && ascii_isspace(s[i])) --i;
    };
    auto read_number_before = [&]() {
        long end = i;
        while (i >= 0 && ascii_isdigit(s[i])) --i;
        long long v = 0;
        for (long k = i + 1; k <= end; ++k) {
            v = v * 10 + (s[k] - '0');
            if (v > kPartCap) v = kPartCap;
        }
        return v;
    };

    double seconds = 0;
    skip_blanks();
    if (i >= 0 && (s[i] == 's' || s[i] == 'S')) {
        --i;
        skip_blanks();
    }
    if (i >= 0 && ascii_isdigit(s[i])) {
        long end = i;
        while (i >= 0 && ascii_isdigit(s[i])) --i;
        if (i >= 0 && s[i] == '.') {
            --i;
            while (i >= 0 && ascii_isdigit(s[i])) --i;
        }
        // i now stands just before the number and end on its last digit, so the length is end - i.
        std::string digits = s.substr(static_cast<size_t>(i + 1), static_cast<size_t>(end - i));
        seconds = StrToDoubleC(digits.c_str(), nullptr);
    }

    long long parts[3] = {0, 0, 0};  // minutes, hours, days
    const char* units[3] = {"mM:", "hH:", "dD+"};
    for (int p = 0; p < 3; ++p) {
        skip_blanks();
        // strchr also matches the terminating NUL, so a NUL inside the text has to be ruled out
        // first.
        if (i >= 0 && s[i] != '\0' && strchr(units[p], s[i])) {
            --i;
            skip_blanks();
            parts[p] = read_number_before();
        }
    }
    skip_blanks();
    bool negative = false;
    if (i >= 0 && s[i] == '-') {
        negative = true;
        --i;
    }
    skip_blanks();
    // Anything left was not understood, for instance units in the wrong order as in "5m2h".
    if (i >= 0) return ErrorLiteral();

    double total = static_cast<double>(parts[2] * 86400 + parts[1] * 3600 + parts[0] * 60) + seconds;
    Value v;
    v.SetRelTime(negative ? -total : total);
    return CreateFromValue(v, 0);
}

void Literal::GetComponents(Value& value, int& factor) const {
    value = value_;
    factor = value_.GetFactor();
}

// The caller owns the new node; null with library error 1 when memory runs out.
ExprTree* Literal::Copy() const {
    Literal* copy = new (std::nothrow) Literal();
    if (!copy) {
        SetLibraryError(ERR_MEM_ALLOC_FAILED, "");
        return nullptr;
    }
    copy->value_ = value_;
    copy->value_.SetFactor(value_.GetFactor());
    return copy;
}

// Compares the stored value and factor, not the scaled result, so literals that evaluate alike
// with different factors are unequal. SettledByIdentityOrKind deals with the plain cases and
// otherwise sets lit.
bool Literal::StructurallyEqual(const ExprTree* other) const {
    const Literal* lit = nullptr;
    if (std::optional<bool> settled = SettledByIdentityOrKind(other, lit)) return *settled;
    return lit->value_.GetFactor() == value_.GetFactor() && value_.EquivalentTo(lit->value_);
}

// Scales a copy, so the node keeps its unscaled value and its factor for the next reader.
Value Literal::ScaledValue() const {
    Value value(value_);
    value.ApplyFactor();
    return value;
}

bool Literal::DoEvaluate(EvalContext&, Value& value) const {
    // Most literals carry no factor: they copy straight into the caller's
    // value (a string shares the literal's text).
    if (value_.GetFactor() == Value::NO_FACTOR) {
        value.AssignFrom(value_);
    } else {
        value = ScaledValue();
    }
    return true;
}

// The value is set even when the copy fails and the answer is false.
bool Literal::DoEvaluateSignificant(EvalContext& context, Value& value, ExprTree*& significant) const {
    DoEvaluate(context, value);
    significant = Copy();
    return significant != nullptr;
}

// A constant is already fully reduced: a null residual tells the caller that the result is in
// value.
bool Literal::DoFlatten(EvalContext& context, Value& value, ExprTree*& residual, int*) const {
    residual = nullptr;
    return DoEvaluate(context, value);
}

}  // namespace lodax
