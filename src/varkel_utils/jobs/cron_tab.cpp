// CronTab expansion and search; see cron_tab.h.
#include "varkel_utils/jobs/cron_tab.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "varkel_utils/record/compat_lodax.h"
#include "platform/clock_seam.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/strings/stl_string_utils.h"
#include "varkel_utils/strings/string_tokenizer.h"

namespace {

// Any character other than a digit, ",", "-", ".", "/", "*" or a blank.
const char kFieldPattern[] = "[^\\/0-9,-/*\\ \\/*]";

// Null until compileFieldPattern() succeeds. Until then validateFieldText() accepts any text, so
// the pattern has to be compiled before a check means anything; initialize() does this first.
Regex* field_check = nullptr;

// atoi without its undefined behaviour on overflow: leading white space, a
// sign and digits; 0 when there are no digits.  A number that does not fit
// an int has no value atoi could give, so it is refused (false) rather than
// clamped into something that reads as "the whole field".
bool read_number(const std::string& text, int* value) {
    // strtoll sets errno only on overflow and does not reset it, so an old ERANGE would make a
    // good number look too large.
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
    *value = static_cast<int>(v);
    return true;
}

std::string trimmed(std::string text) {
    trim(text);
    return text;
}

// Lowest and highest value of each field, in Field order. Day of week runs to 7 so that Sunday can
// be written as 0 or 7; expandField() folds 7 into 0.
const int kBounds[CronTab::NUM_FIELDS][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};

// Index of the year in the match fields.
constexpr int kYear = 5;

}  // namespace

const char* const CronTab::kAttributes[NUM_FIELDS] = {"CronMinute", "CronHour", "CronDayOfMonth", "CronMonth",
                                                      "CronDayOfWeek"};

// January and February count as months 13 and 14 of the year before, which puts the leap day at
// the end of the counted year. For 1 January 1970, m is 13 and y is 1969, the sum is 2482, and
// 2482 % 7 is 4, a Thursday.
int day_of_week(int month, int day, int year) {
    int m = month;
    int y = year;
    if (month < 3) {
        m = month + 12;
        y = year - 1;
    }
    int r = (day + 2 * m + 1 + (6 * (m + 1)) / 10 + y + y / 4 - y / 100 + y / 400) % 7;
    return r < 0 ? r + 7 : r;
}

int days_in_month(int month, int year) {
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    // Century years are leap years only when divisible by 400: February has 29 days in 2000 but 28
    // in 1900.
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return lengths[month - 1];
}

// Leaves the fields without texts and the schedule invalid. A later initialize() gives each
// missing text "*", which allows every minute.
CronTab::CronTab() = default;

// A null record, or an attribute that cannot be read as a string, gives the wildcard for that
// field, so a record with only CronHour set still allows every minute of that hour.
CronTab::CronTab(const compat_lodax::Lodax* record) {
    MyString values[NUM_FIELDS];
    const char* texts[NUM_FIELDS];
    for (int i = 0; i < NUM_FIELDS; ++i) {
        if (record && record->LookupString(kAttributes[i], values[i])) {
            dprintf(D_FULLDEBUG, "CronTab: Pulled out '%s' for %s\n", values[i].c_str(), kAttributes[i]);
        } else {
            dprintf(D_FULLDEBUG, "CronTab: No attribute for %s, using wildcard\n", kAttributes[i]);
            values[i] = "*";
        }
        // These pointers borrow from `values`; setTexts() copies the texts before `values` goes
        // out of scope.
        texts[i] = values[i].c_str();
    }
    setTexts(texts);
    initialize();
}

CronTab::CronTab(const char* minute, const char* hour, const char* day_of_month, const char* month, const char* dow) {
    const char* texts[NUM_FIELDS] = {minute, hour, day_of_month, month, dow};
    setTexts(texts);
    initialize();
}

CronTab::CronTab(int minute, int hour, int day_of_month, int month, int dow) {
    int numbers[NUM_FIELDS] = {minute, hour, day_of_month, month, dow};
    std::string values[NUM_FIELDS];
    const char* texts[NUM_FIELDS];
    for (int i = 0; i < NUM_FIELDS; ++i) {
        // -1 stands for the wildcard; other numbers become text and take the same path as string
        // fields.
        values[i] = numbers[i] == -1 ? std::string("*") : to_decimal_string(numbers[i]);
        texts[i] = values[i].c_str();
    }
    setTexts(texts);
    initialize();
}

CronTab::~CronTab() = default;

// Stores copies, so the caller's texts may go away afterwards. A null text becomes an empty one,
// not a wildcard.
void CronTab::setTexts(const char* const texts[NUM_FIELDS]) {
    for (int i = 0; i < NUM_FIELDS; ++i) field_texts[i].reset(new MyString(texts[i] ? texts[i] : ""));
}

void CronTab::compileFieldPattern() {
    if (field_check) return;
    Regex* re = new Regex();
    const char* errptr = nullptr;
    int erroffset = 0;
    if (!re->compilePattern(MyString(kFieldPattern), &errptr, &erroffset, 0)) {
        VARKEL_FATAL("CronTab: Failed to compile Regex - %s", kFieldPattern);
    }
    field_check = re;  // kept for the life of the process
}

namespace {

// The complaint about a field's text: "Invalid parameter value '<text>' for <attribute>".
MyString invalid_field_text(const MyString& text, const char* attribute) {
    MyString error("Invalid parameter value '");
    error += text;
    error += "' for ";
    error += attribute;
    return error;
}

}  // namespace

// The pattern matches a forbidden character, so a match means the text is bad. Only characters are
// checked here; number sizes and steps are judged in expandField(). On failure `error` is
// replaced, not extended.
bool CronTab::validateFieldText(const MyString& text, const char* attribute, MyString& error) {
    if (!field_check || !field_check->matchCapture(text, nullptr)) return true;
    error = invalid_field_text(text, attribute);
    return false;
}

// One of the five attributes is enough, since the record constructor fills the others with
// wildcards.
bool CronTab::recordHasSchedule(const compat_lodax::Lodax* record) {
    if (!record) return false;
    for (const char* name : kAttributes) {
        if (record->Lookup(name)) return true;
    }
    return false;
}

// Goes through all attributes even after a bad one, so `error` collects every complaint.
// Attributes that are absent or not strings are passed over, and a null record counts as valid.
bool CronTab::validateRecord(const compat_lodax::Lodax* record, MyString& error) {
    bool ok = true;
    if (!record) return true;
    for (const char* name : kAttributes) {
        MyString text;
        if (!record->LookupString(name, text)) continue;
        MyString why;
        if (!validateFieldText(text, name, why)) {
            error += why;
            ok = false;
        }
    }
    return ok;
}

void CronTab::initialize() {
    compileFieldPattern();
    last_run_time = -1;
    valid = false;
    bool ok = true;
    // A failed field does not end the loop, so error_text can name every rejected field and each
    // field still gets a value list.
    for (int i = 0; i < NUM_FIELDS; ++i) {
        if (!field_texts[i]) field_texts[i].reset(new MyString("*"));
        field_values[i].reset(new ExtArray<int>(64));
        value_counts_[i] = 0;
        if (!expandField(i, kBounds[i][0], kBounds[i][1])) ok = false;
    }
    valid = ok;
}

int CronTab::valueCount(int field) const {
    if (field < 0 || field >= NUM_FIELDS || !field_values[field]) return 0;
    return value_counts_[field];
}

int CronTab::value(int field, int index) const {
    if (index < 0 || index >= valueCount(field)) return -1;
    return (*field_values[field])[index];
}

bool CronTab::expandField(int field, int min, int max) {
    MyString& text = *field_texts[field];
    // A field that cannot be used is logged and added to the schedule's
    // error text.
    auto reject = [&](const MyString& why) {
        dprintf(D_ALWAYS, "%s", why.c_str());
        error_text += why;
        return false;
    };
    MyString why;
    if (!validateFieldText(text, kAttributes[field], why)) return reject(why);
    text.replaceAll(" ", "");
    ExtArray<int>& list = *field_values[field];
    int& count = value_counts_[field];
    auto contains = [&list, &count](int v) {
        for (int i = 0; i < count; ++i) {
            if (list[i] == v) return true;
        }
        return false;
    };

    auto too_large = [&]() { return reject(invalid_field_text(text, kAttributes[field])); };

    StringTokenizer tokens;
    tokens.setText(text.c_str());
    while (const char* raw = tokens.nextToken(",", true)) {
        std::string token(raw);
        int lo = min, hi = max, step = 1;
        size_t slash = token.find('/');
        if (slash != std::string::npos && slash > 0) {
            std::string after = trimmed(token.substr(slash + 1));
            if (!after.empty() && !read_number(after, &step)) return too_large();
            // A zero step would divide by zero in the loop below.
            if (step == 0) return false;
            token = token.substr(0, slash);
        }
        size_t dash = token.find('-');
        if (dash != std::string::npos && dash > 0) {
            int first = 0, second = 0;
            if (!read_number(trimmed(token.substr(0, dash)), &first) ||
                !read_number(trimmed(token.substr(dash + 1)), &second)) {
                return too_large();
            }
            // Ranges are cut to the field's bounds, so "20-40" for hours means 20 to 23. A range
            // whose start lies above its end adds nothing.
            lo = first > min ? first : min;
            hi = second < max ? second : max;
        } else if (token.find('*') == std::string::npos) {
            int n = 0;
            if (!read_number(token, &n)) return too_large();
            if (n >= min && n <= max) lo = hi = n;
        } else if (field == DAYS_OF_WEEK) {
            continue;  // a wildcard day of week leaves the choice to the day of month
        }
        for (int v = lo; v <= hi; ++v) {
            // The step selects multiples counted from zero, not from the start of the range:
            // "1-10/3" gives 3, 6, 9. Sunday written as 7 is tested and stored as 0, so "5-7" ends
            // up as 0, 5, 6.
            int taken = (field == DAYS_OF_WEEK && v == 7) ? 0 : v;
            if (taken % step == 0 && !contains(taken)) list[count++] = taken;
        }
    }
    // Insertion sort. matchFields() takes the first candidate that fits as the earliest, which
    // holds only for ascending lists.
    for (int i = 1; i < count; ++i) {
        int v = list[i];
        int j = i - 1;
        while (j >= 0 && list[j] > v) {
            list[j + 1] = list[j];
            --j;
        }
        list[j + 1] = v;
    }
    return true;
}

// Tries the starting year, then later ones. From the second year on the current time no longer
// limits anything, so use_first lets each field begin at its lowest value.
bool CronTab::matchMonths(const int* current, int* match, bool use_first) const {
    for (int years = 0; years <= kMaxSearchYears; ++years) {
        if (matchFields(current, match, MONTHS, use_first)) return true;
        ++match[kYear];
        use_first = true;
    }
    return false;
}

// Picks a value for `field`, then recurses to the next finer one, from month to day, hour and
// minute; a dead end below moves on to the next candidate. use_first means a coarser field is
// already past the current time. At 10:50 with minute 30, hour 10 fails because 30 < 50, then hour
// 11 is tried with use_first and gives 11:30.
bool CronTab::matchFields(const int* current, int* match, int field, bool use_first) const {
    match[field] = -1;
    std::vector<int> candidates;
    const int n_dom = valueCount(DAYS_OF_MONTH);
    const int n_dow = valueCount(DAYS_OF_WEEK);
    if (field == DAYS_OF_MONTH) {
        bool all_days = n_dom == 31;
        // When every day of the month is allowed but only some weekdays are, the full day list is
        // left out, or the union would hide the weekday limit. With day 13 and weekday 5, both the
        // 13th and every Friday remain.
        if (!(all_days && n_dow >= 1 && n_dow <= 6)) {
            for (int i = 0; i < n_dom; ++i) candidates.push_back(value(DAYS_OF_MONTH, i));
        }
        int first = day_of_week(match[MONTHS], 1, match[kYear]);
        for (int i = 0; i < n_dow; ++i) {
            // Finds the dates of one weekday from the weekday of the 1st. If the 1st is a
            // Wednesday (3), Monday (1) starts at -1, which is skipped, then gives 6, 13, 20, 27.
            for (int day = value(DAYS_OF_WEEK, i) - first + 1; day <= 31; day += 7) {
                if (day < 1) continue;
                bool present = false;
                for (int c : candidates) present = present || c == day;
                if (!present) candidates.push_back(day);
            }
        }
        // Weekday dates were added behind the month days, so the joined list has to be sorted
        // again.
        for (size_t i = 1; i < candidates.size(); ++i) {
            for (size_t j = i; j > 0 && candidates[j - 1] > candidates[j]; --j) {
                std::swap(candidates[j - 1], candidates[j]);
            }
        }
    } else {
        for (int i = 0; i < valueCount(field); ++i) candidates.push_back(value(field, i));
    }

    bool next_use_first = use_first;
    for (int candidate : candidates) {
        if (!use_first && candidate < current[field]) continue;
        if (candidate > current[field]) next_use_first = true;
        // Drops days this month lacks, such as 30 February, including weekday dates computed up to
        // 31.
        if (field == DAYS_OF_MONTH && candidate > days_in_month(match[MONTHS], match[kYear])) continue;
        match[field] = candidate;
        if (field == MINUTES) return true;
        if (matchFields(current, match, field - 1, next_use_first)) return true;
        // Later candidates lie after the one that failed, so finer fields may start from their
        // lowest value again.
        next_use_first = true;
    }
    return false;
}

int64_t CronTab::nextRun() { return nextRun(clock_services().now()); }

int64_t CronTab::nextRun(int64_t t) {
    last_run_time = -1;
    if (!valid) return -1;
    // Moves to the start of the next minute, so a run is not found again within its own minute:
    // both 120 and 125 become 180.
    int64_t moved = (t / 60) * 60 + 60;
    // Fields that allow nothing at all can never match; say so without
    // searching.  (An empty day of month can still be met by the day of week.)
    if (valueCount(MINUTES) == 0 || valueCount(HOURS) == 0 || valueCount(MONTHS) == 0 ||
        (valueCount(DAYS_OF_MONTH) == 0 && valueCount(DAYS_OF_WEEK) == 0)) {
        dprintf(D_ALWAYS, "CronTab: No time can match this schedule\n");
        return -1;
    }
    time_t moved_t = static_cast<time_t>(moved);
    struct tm now_tm;
    if (!localtime_r(&moved_t, &now_tm)) return -1;
    int current[NUM_FIELDS] = {now_tm.tm_min, now_tm.tm_hour, now_tm.tm_mday, now_tm.tm_mon + 1, now_tm.tm_wday};
    int match[NUM_FIELDS + 1] = {-1, -1, -1, -1, -1, now_tm.tm_year + 1900};
    if (!matchMonths(current, match, false)) {
        dprintf(D_ALWAYS, "CronTab: Failed to find a match for timestamp %lld\n", static_cast<long long>(moved));
        return -1;
    }
    struct tm run_tm;
    memset(&run_tm, 0, sizeof run_tm);
    run_tm.tm_sec = 0;
    run_tm.tm_min = match[MINUTES];
    run_tm.tm_hour = match[HOURS];
    run_tm.tm_mday = match[DAYS_OF_MONTH];
    run_tm.tm_mon = match[MONTHS] - 1;
    run_tm.tm_year = match[kYear] - 1900;
    // Lets mktime decide whether daylight saving time applies on the matched date.
    run_tm.tm_isdst = -1;
    int64_t result = static_cast<int64_t>(mktime(&run_tm));
    // mktime can give an earlier time than asked for, for example -1 when it fails; the run is
    // then set two minutes after `t`.
    if (result < moved) {
        dprintf(D_ALWAYS, "CronTab: Generated a runtime that is in the past (%lld < %lld), scheduling now\n",
                static_cast<long long>(result), static_cast<long long>(moved));
        result = t + 120;
    }
    last_run_time = result;
    return result;
}
