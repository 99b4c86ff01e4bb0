// CronTab: five cron-style fields (minute, hour, day of month, month, day of
// week) expanded into sorted lists of allowed values, and the search for the
// next local time they allow.  The texts come from a job record's five cron
// kAttributes, five strings or five integers.
//
// Invariants: after initialize() each value list is ascending and without
// duplicates, and `valid` is true only when all five fields expanded.  A day
// of week of 7 is kept as 0.  Day of month and day of week combine as a
// union unless one of them is a wildcard.  The search never runs past a
// bounded number of years: a schedule no date satisfies gives "no next run"
// (-1), never a hang and never an end of the process.
#ifndef VARKEL_UTILS_JOBS_CRON_TAB_H
#define VARKEL_UTILS_JOBS_CRON_TAB_H

#include <cstdint>
#include <memory>

#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/mystring.h"

namespace compat_lodax {
class Lodax;
}

// 0 (Sunday) .. 6 for a Gregorian date.
int day_of_week(int month, int day, int year);
// 28..31; 0 for a month outside 1..12.
int days_in_month(int month, int year);

class CronTab {
public:
    enum Field { MINUTES = 0, HOURS = 1, DAYS_OF_MONTH = 2, MONTHS = 3, DAYS_OF_WEEK = 4, NUM_FIELDS = 5 };
    // The attribute names in field order.
    static const char* const kAttributes[NUM_FIELDS];
    // How many years past the start the search looks.  The Gregorian
    // calendar repeats every 400 years, so a schedule with no match within
    // one cycle has none at all.
    static constexpr int kMaxSearchYears = 400;

    CronTab();
    explicit CronTab(const compat_lodax::Lodax* record);
    CronTab(const char* minute, const char* hour, const char* day_of_month, const char* month, const char* day_of_week);
    CronTab(int minute, int hour, int day_of_month, int month, int day_of_week);
    ~CronTab();
    CronTab(const CronTab&) = delete;
    CronTab& operator=(const CronTab&) = delete;

    void initialize();
    // The next allowed start strictly after the minute holding `t`, in
    // seconds since 1970; -1 when the schedule is invalid or never matches.
    int64_t nextRun(int64_t t);
    int64_t nextRun();
    bool isValid() const { return valid; }
    int64_t lastRunTime() const { return last_run_time; }
    MyString errorText() const { return error_text; }
    // The expanded values of one field, ascending.
    int valueCount(int field) const;
    int value(int field, int index) const;

    static bool recordHasSchedule(const compat_lodax::Lodax* record);
    static bool validateRecord(const compat_lodax::Lodax* record, MyString& error);
    static bool validateFieldText(const MyString& text, const char* attribute, MyString& error);
    static void compileFieldPattern();

private:
    void setTexts(const char* const texts[NUM_FIELDS]);
    bool expandField(int field, int min, int max);
    bool matchFields(const int* current, int* match, int field, bool use_first) const;
    bool matchMonths(const int* current, int* match, bool use_first) const;

    MyString error_text;
    bool valid = false;
    int64_t last_run_time = -1;
    std::unique_ptr<MyString> field_texts[NUM_FIELDS];
    std::unique_ptr<ExtArray<int>> field_values[NUM_FIELDS];
    int value_counts_[NUM_FIELDS] = {0, 0, 0, 0, 0};
};

#endif
