// The keyword steps of when and under whose account a job runs: deferred
// starts and cron schedules, concurrency limits, accounting groups,
// priority, the machine attributes to remember and the match-list length.
// (The configured and user-forced attributes, the last step, live with the
// writers.)
//
// Each step does nothing once abortCode is set and sets it on an error.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/jobs/cron_tab.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

struct CronRow {
    const char* key;
    const char* alias;  // also the attribute
};

// applyCronTab checks the fields in this order and stops at the first bad one, so the order
// decides which error the user sees.
const CronRow kCronRows[] = {{"cron_minute", "CronMinute"},
                             {"cron_hour", "CronHour"},
                             {"cron_day_of_month", "CronDayOfMonth"},
                             {"cron_month", "CronMonth"},
                             {"cron_day_of_week", "CronDayOfWeek"}};

// A deferral attribute must evaluate to a non-negative integer; one that
// does not evaluate at all passes.
bool deferral_value_is_valid(const compat_lodax::Lodax& record, const char* attribute) {
    lodax::Value value;
    // Returning early here is what lets an expression pass when it has no value yet; only a value
    // that was obtained is held to the integer rule below.
    if (!record.EvaluateAttr(attribute, nullptr, value)) return true;
    long long number = 0;
    // A result of 0 passes, while -1 or a string fails.
    return value.IsIntegerValue(number) && number >= 0;
}

// Writes a deferral attribute as an expression and checks it; `name` is
// the keyword named in the error.
int write_deferral_attribute(SubmitHash& hash, const char* attribute, const char* name, const char* value) {
    // The write must come first, because the check evaluates the attribute from the job record,
    // not from the text. A refused value may thus already be in the record; the abort code is what
    // rejects the job. Any failure code from the write is replaced by 1.
    if (hash.writeJobExpr(attribute, value) != 0 || !deferral_value_is_valid(*hash.procRecord(), attribute)) {
        hash.addError(stderr, "%s = %s is invalid, must eval to a non-negative integer.\n", name, value);
        hash.abortCode = 1;
    }
    return hash.abortCode;
}

bool is_identifier(const std::string& text) {
    // The empty test guards text[0] and also makes an empty half of a dotted name invalid, so
    // "lic." and ".lic" are both refused.
    if (text.empty() || !(ascii_isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
    for (char c : text) {
        if (!(ascii_isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    return true;
}

// name, or name.subname, optionally followed by ":" and a number.
bool is_valid_concurrency_limit(const std::string& entry) {
    const size_t colon = entry.find(':');
    // Without a colon, npos makes substr return the whole entry as the name.
    const std::string name = entry.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string increment = entry.substr(colon + 1);
        // A name followed by a bare colon is accepted; only a non-empty increment has to be a
        // number.
        if (!increment.empty()) {
            char* end = nullptr;
            std::strtod(increment.c_str(), &end);
            // strtod must consume the whole increment: "2.5" passes, "2x" stops at the x and
            // fails, and "x" converts nothing and fails.
            if (end == increment.c_str() || *end != '\0') return false;
        }
    }
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return is_identifier(name);
    // Only the first dot splits the name. In "a.b.c" the second half is "b.c", which is no
    // identifier because of its dot, so at most one subname is possible.
    return is_identifier(name.substr(0, dot)) && is_identifier(name.substr(dot + 1));
}

bool has_white_space(const char* text) {
    for (; *text != '\0'; ++text) {
        if (ascii_isspace(static_cast<unsigned char>(*text))) return true;
    }
    return false;
}

}  // namespace

// The check of a written deferral value evaluates it in the job record, a
// read no replay may take for unchanged (noteOutsideRead); the cron and
// deferral attributes are read through jobHas.
int SubmitHash::applyDeferral() {
    // The deferral time is handled first, because whether the rest of the step runs depends on
    // what the job record holds by then. The window and preparation time are then either checked
    // like the time itself or given a default.
    if (abortCode) return abortCode;
    if (MallocText time{expandedValue("deferral_time", "DeferralTime")}) {
        noteOutsideRead();
        if (write_deferral_attribute(*this, "DeferralTime", "deferral_time", time.get())) return abortCode;
    }
    // Without such attributes the job gets no window, preparation time or interval, and the
    // scheduler universe test at the end is not reached.
    if (!hasDeferralAttrs()) return abortCode;

    MallocText window(expandedValue("cron_window", "CronWindow"));
    // The cron spelling wins: deferral_window is looked up only when cron_window has no value. The
    // preparation time below follows the same rule.
    if (!window) window.reset(expandedValue("deferral_window", "DeferralWindow"));
    if (window) {
        noteOutsideRead();
        if (write_deferral_attribute(*this, "DeferralWindow", "deferral_window", window.get())) return abortCode;
    } else {
        writeJobInt("DeferralWindow", 0);
    }

    MallocText prep(expandedValue("cron_prep_time", "CronPrepTime"));
    if (!prep) prep.reset(expandedValue("deferral_prep_time", "DeferralPrepTime"));
    if (prep) {
        noteOutsideRead();
        if (write_deferral_attribute(*this, "DeferralPrepTime", "deferral_prep_time", prep.get())) return abortCode;
    } else {
        writeJobInt("DeferralPrepTime", 300);
    }

    // The interval comes from the configuration, not from a job keyword. It is written as an
    // expression without the non-negative integer check applied to the values above.
    MallocText interval(configValue("TOVRIN_INTERVAL"));
    if (interval) {
        if (writeJobExpr("TovrinInterval", interval.get())) return abortCode;
    } else {
        writeJobInt("TovrinInterval", 300);
    }

    // The attributes are already written by now, so abortCode alone turns the job away.
    if (jobUniverse == kUniverseScheduler) {
        addError(stderr,
                 "Job deferral scheduling does not work for scheduler universe jobs.\n"
                 "Consider submitting this job using the local universe, instead\n");
        abortCode = 1;
    }
    return abortCode;
}

// Each field that has a value is validated and then stored as a string under its alias. Fields
// without a value are left out of the record, and a job with none of them passes in every
// universe.
int SubmitHash::applyCronTab() {
    if (abortCode) return abortCode;
    CronTab::compileFieldPattern();
    bool any = false;
    for (const CronRow& row : kCronRows) {
        MallocText value(expandedValue(row.key, row.alias));
        if (!value) continue;
        MyString error;
        // The fields before a bad one have already been written: a valid cron_minute followed by a
        // bad cron_hour leaves CronMinute in the record, with abortCode 1.
        if (!CronTab::validateFieldText(MyString(value.get()), row.alias, error)) {
            addError(stderr, "%s\n", error.c_str());
            abortCode = 1;
            return abortCode;
        }
        writeJobString(row.alias, value.get());
        any = true;
    }
    if (any && jobUniverse == kUniverseScheduler) {
        addError(stderr,
                 "CronTab scheduling does not work for scheduler universe jobs.\n"
                 "Consider submitting this job using the local universe, instead\n");
        abortCode = 1;
    }
    return abortCode;
}

// A plain list is lower-cased, split, checked, sorted and joined with commas, so lists that differ
// only in case, order or spacing are stored alike. "Lic:2, db" becomes "db,lic:2".
int SubmitHash::applyConcurrencyLimits() {
    if (abortCode) return abortCode;
    MallocText limits(expandedValue("concurrency_limits"));
    MallocText limits_expr(expandedValue("concurrency_limits_expr"));
    if (limits && limits_expr) {
        addError(stderr, "concurrency_limits and concurrency_limits_expr can't be used together\n");
        abortCode = 1;
        return abortCode;
    }
    if (limits_expr) {
        // The expression form is stored as given, without the name checks and sorting of the plain
        // list.
        writeJobExpr("ConcurrencyLimits", limits_expr.get());
        return abortCode;
    }
    if (!limits) return abortCode;

    std::string text = limits.get();
    // Lower-casing comes before the sort so that case cannot affect the order.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(ascii_tolower(static_cast<unsigned char>(c))); });
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < text.size()) {
        // Any single separator ends an entry, so a comma followed by a space produces an empty
        // one, which is skipped. In "lic:2, db" the entries are "lic:2", an empty one, and "db",
        // whose missing separator ends the loop.
        const size_t end = text.find_first_of(" \t,", start);
        const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!entry.empty()) {
            if (!is_valid_concurrency_limit(entry)) {
                addError(stderr, "Invalid concurrency limit '%s'\n", entry.c_str());
                abortCode = 1;
                return abortCode;
            }
            entries.push_back(entry);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    // Duplicates are kept. The comma is added only once joined has text, which works because empty
    // entries were never stored.
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : ",") + entry;
    writeJobString("ConcurrencyLimits", joined.c_str());
    return abortCode;
}

int SubmitHash::applyAccountingGroup() {
    if (abortCode) return abortCode;
    MallocText group(expandedValue("accounting_group", "AccountingGroup"));
    MallocText given_user(expandedValue("accounting_group_user", "AcctGroupUser"));
    // With neither keyword nothing is written; the owner's name is not recorded on its own.
    if (!group && !given_user) return abortCode;
    // The owner stands in for the user when only a group is given.
    const std::string user = given_user ? given_user.get() : ownerName.c_str();
    // Both checks precede the first write, so a refused name leaves no accounting attribute
    // behind. The owner's name is checked too when it stands in for the user.
    if (group && has_white_space(group.get())) {
        addError(stderr, "Invalid accounting_group: %s\n", group.get());
        abortCode = 1;
        return abortCode;
    }
    if (has_white_space(user.c_str())) {
        addError(stderr, "Invalid accounting_group_user: %s\n", user.c_str());
        abortCode = 1;
        return abortCode;
    }
    // Group "physics" with user "u1" gives AcctGroup "physics" and AccountingGroup "physics.u1".
    // Without a group, AcctGroup is left out and AccountingGroup is just "u1".
    writeJobString("AcctGroupUser", user.c_str());
    if (group) {
        writeJobString("AcctGroup", group.get());
        writeJobString("AccountingGroup", (std::string(group.get()) + "." + user).c_str());
    } else {
        writeJobString("AccountingGroup", user.c_str());
    }
    return abortCode;
}

int SubmitHash::applyPriority() {
    if (abortCode) return abortCode;
    // JobPrio defaults to 0, so it is written even when the keyword is absent.
    writeJobInt("JobPrio", intValue("priority", "Prio", 0));
    return abortCode;
}

int SubmitHash::applyJobMachineAttrs() {
    if (abortCode) return abortCode;
    if (MallocText attrs{expandedValue("job_machine_attrs", "JobMachineAttrs")}) {
        writeJobString("JobMachineAttrs", attrs.get());
    }
    MallocText length(expandedValue("job_machine_attrs_history_length", "JobMachineAttrsHistoryLength"));
    if (!length) return abortCode;
    char* end = nullptr;
    const long long value = std::strtoll(length.get(), &end, 10);
    // The whole text must be a number: "10x" stops at the x, and text without digits leaves end at
    // the start. A number too large for long long is clamped by strtoll to its maximum, so it
    // still fails the upper bound.
    if (end == length.get() || *end != '\0' || value < 0 || value > 2147483647LL) {
        addError(stderr, "job_machine_attrs_history_length=%s is out of bounds 0 to %d\n", length.get(), 2147483647);
        abortCode = 1;
        return abortCode;
    }
    writeJobInt("JobMachineAttrsHistoryLength", value);
    return abortCode;
}

int SubmitHash::applyMatchListLength() {
    if (abortCode) return abortCode;
    // Without the keyword the attribute is left out; otherwise the leading number of the text is
    // taken.
    if (MallocText length{expandedValue("match_list_length", "LastMatchListLength")}) {
        writeJobInt("LastMatchListLength", std::atoi(length.get()));
    }
    return abortCode;
}
