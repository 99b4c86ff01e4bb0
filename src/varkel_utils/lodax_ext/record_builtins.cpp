// The record layer's expression functions; see record_builtins.h.
//
// Conventions shared by the handlers: "gives error" is an ERROR result with
// true returned (the call completed); "fails" is an ERROR result with false
// returned, which the evaluator passes on as a failed evaluation.  A
// reported message is the library's last-error text followed by the
// offending argument written in the native syntax, so a policy author can
// see which part of a long expression went wrong.
#include "varkel_utils/lodax_ext/internal/record_builtins.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lodax/builtin_support.h"
#include "lodax/expr_list.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/literal.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "platform/ascii_text.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/lodax_ext/internal/user_maps.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/strings/string_list.h"

namespace lodax_ext {

namespace {

using lodax::ArgumentList;
using lodax::EvalContext;
using lodax::ExprTree;
using lodax::Value;

// These messages carry no library error number of their own.
constexpr int kMessageOnly = 0;

const char kDefaultListDelimiters[] = ", ";
// Unlike the string-list default above, this set includes the tab, so with default delimiters
// split cuts "a\tb" at the tab, which is no delimiter for the stringList functions.
const char kDefaultSplitDelimiters[] = ", \t";

// Replaces the library's last-error text without touching any Value, so a caller still has to set
// its own result to ERROR.
void set_last_error(const std::string& message) { lodax::SetLibraryError(kMessageOnly, message); }

// The message, the problem expression, and an ERROR result.
void report(const std::string& message, const ExprTree* problem, Value& result) {
    // The expression is printed as written in the call, not as the value it evaluated to. The
    // return value is left to the handler: the same report precedes true for a wrong type and
    // false for a failed evaluation.
    std::string text;
    lodax::LodaxUnParser unparser;
    unparser.Print(text, problem);
    set_last_error(message + "  Problem expression: " + text);
    result.SetError();
}

// Case must be ignored here: the table below registers "stringListSum" while the handler compares
// against "stringlistsum".
bool name_is(const char* name, const char* expected) { return ascii_stricmp(name, expected) == 0; }

// An ERROR result for a completed call.
bool give_error(Value& result) {
    // Leaves the last-error text alone, so handlers that use this directly give ERROR without a
    // message of their own.
    result.SetError();
    return true;
}

// A LIST result of string literals; the caller decides what a failure means.
enum class ListMade { kOk, kNoLiteral, kNoList };
// Elements keep the order of items. The result is written only on kOk; after either failure it
// still holds what it held before, so the caller must set it.
ListMade make_string_list(const std::vector<std::string>& items, Value& result) {
    std::vector<ExprTree*> elements;
    elements.reserve(items.size());
    for (const std::string& item : items) {
        Value text;
        text.SetText(item);
        ExprTree* literal = lodax::Literal::CreateFromValue(text, 0);
        if (!literal) {
            // No list exists yet to hold the literals made so far, so they have to be deleted one
            // by one before leaving.
            for (ExprTree* made : elements) delete made;
            return ListMade::kNoLiteral;
        }
        elements.push_back(literal);
    }
    lodax::ExprList* list = lodax::ExprList::Create(elements);
    if (!list) return ListMade::kNoList;
    // From here the list belongs to the shared pointer held by the result; it must not be deleted
    // separately.
    result.SetSharedList(std::shared_ptr<lodax::ExprList>(list));
    return ListMade::kOk;
}

// The splitting functions cannot go on without their result list.
void make_string_list_or_die(const std::vector<std::string>& items, Value& result) {
    VARKEL_ASSERT_AS(make_string_list(items, result) == ListMade::kOk, "result");
}

// The message for a call with the wrong number of arguments; gives error.
bool wrong_count(const char* name, const char* expected, Value& result) {
    // Always returns true through give_error. start_args_conversion relies on that when it negates
    // the return value.
    set_last_error(std::string("Invalid number of arguments passed to ") + name + "; one " + expected +
                   " argument expected.");
    return give_error(result);
}

// Evaluates the optional version argument of the argument-string
// conversions; true with version set, or false with the result answered
// (answered_ok tells the handler's return value).
bool read_version(const ArgumentList& args, EvalContext& context, Value& result, int& version, bool& answered_ok) {
    // Set before the count is looked at, so a call with one argument gets version 2. On a false
    // return, answered_ok is set on every path and is what the handler must return.
    version = 2;
    if (args.size() < 2) return true;
    Value v;
    // A failed evaluation makes the handler return false, while a value that is no integer or is
    // out of range completes the call with ERROR and true.
    if (!args[1]->EvaluateInState(context, v)) {
        report("Unable to evaluate second argument.", args[1], result);
        answered_ok = false;
        return false;
    }
    long long number = 0;
    if (!v.IsIntegerValue(number)) {
        report("Unable to evaluate second argument to integer.", args[1], result);
        answered_ok = true;
        return false;
    }
    // Checked on the 64-bit number before it is narrowed. Were the cast done first, 4294967297
    // (2^32 + 1) would typically become 1 in a 32-bit int and pass as a valid version.
    if (number != 1 && number != 2) {
        report("Valid values for version are 1 or 2.  Passed expression evaluates to " + std::to_string(number) + ".",
               args[1], result);
        answered_ok = true;
        return false;
    }
    version = static_cast<int>(number);
    return true;
}

// ------------------------------------------------------------ environments

bool env_v1_to_v2(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    // Takes exactly one string in V1 syntax, loads it into an Env and writes that back out in V2
    // syntax. The result is set to text only after the parse succeeded.
    if (args.size() != 1) return wrong_count(name, "string", result);
    Value v;
    if (!args[0]->EvaluateInState(context, v)) {
        report("Unable to evaluate first argument.", args[0], result);
        return false;
    }
    // Undefined is passed through as undefined and has to be tested before the string check, which
    // would otherwise turn it into ERROR with a message.
    if (v.IsUndefinedValue()) {
        result.SetUndefined();
        return true;
    }
    std::string text;
    if (!v.IsStringValue(text)) {
        report("Unable to evaluate first argument to string.", args[0], result);
        return true;
    }
    Env env;
    MyString error;
    if (!env.absorbV1Text(text.c_str(), &error)) {
        report(std::string("Error when parsing argument to environment V1: ") + error.c_str(), args[0], result);
        return true;
    }
    MyString v2;
    env.toV2Text(&v2);
    result.SetText(v2.c_str());
    return true;
}

// Absorbs any number of V2 strings, left to right, into one Env and writes it out once at the end.
// A bad argument therefore ends the call with ERROR and never with a partly merged text. With no
// arguments the result is the text of an empty Env.
bool merge_environment(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Env env;
    for (size_t i = 0; i < args.size(); ++i) {
        Value v;
        if (!args[i]->EvaluateInState(context, v)) {
            // The number is the loop index, so messages count from 0: a problem in the second
            // argument is reported as argument 1.
            report("Unable to evaluate argument " + std::to_string(i) + ".", args[i], result);
            return false;
        }
        // An undefined argument contributes nothing and the merge goes on, whereas any other
        // non-string ends the call with ERROR.
        if (v.IsUndefinedValue()) continue;
        std::string text;
        if (!v.IsStringValue(text)) {
            report("Unable to evaluate argument " + std::to_string(i) + ".", args[i], result);
            return true;
        }
        MyString error;
        if (!env.absorbV2Text(text.c_str(), &error)) {
            report("Argument " + std::to_string(i) + " cannot be parsed as environment string.", args[i], result);
            return true;
        }
    }
    MyString v2;
    env.toV2Text(&v2);
    result.SetText(v2.c_str());
    return true;
}

// ------------------------------------------------------------ argument strings

// The common start of the argument-string conversions: (value [, version])
// with the count checked, the version read and the first argument
// evaluated.  False with the result answered (answered_ok tells the
// handler's return value).
bool start_args_conversion(const char* name, const ArgumentList& args, EvalContext& context, Value& result,
                           const char* expected, int& version, Value& first, bool& answered_ok) {
    // Preset to true for the wrong-count path: wrong_count has already set ERROR and returns true,
    // its negation stops the caller, and the handler then returns true for a completed call.
    answered_ok = true;
    if (args.size() != 1 && args.size() != 2) return !wrong_count(name, expected, result);
    // The version is read before the first argument is evaluated, so when both are bad the message
    // is about the version.
    if (!read_version(args, context, result, version, answered_ok)) return false;
    if (!args[0]->EvaluateInState(context, first)) {
        report("Unable to evaluate first argument.", args[0], result);
        answered_ok = false;
        return false;
    }
    return true;
}

// Parses the text with the syntax the version selects, then turns each parsed argument into one
// string literal of the result list. The global ArgumentList holds the parsed program arguments;
// it needs the leading :: because the plain name here means lodax's list of call expressions.
bool args_to_list(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    int version = 2;
    bool answered_ok = true;
    Value v;
    if (!start_args_conversion(name, args, context, result, "string", version, v, answered_ok)) return answered_ok;
    std::string text;
    // There is no special case for undefined here, unlike envV1ToV2: it is reported as not being a
    // string and gives ERROR.
    if (!v.IsStringValue(text)) {
        report("Unable to evaluate first argument to string.", args[0], result);
        return true;
    }
    ::ArgumentList parsed;
    MyString error;
    const bool ok =
        version == 1 ? parsed.AppendArgsV1Raw(text.c_str(), &error) : parsed.addFromV2Text(text.c_str(), &error);
    if (!ok) {
        report(std::string(version == 1 ? "Error when parsing argument to arg V1: "
                                        : "Error when parsing argument to arg V2: ") +
                   error.c_str(),
               args[0], result);
        return true;
    }
    // Copied into strings because make_string_list takes a vector, shared with the splitting
    // functions.
    std::vector<std::string> items;
    for (int i = 0; i < parsed.size(); ++i) items.emplace_back(parsed.at(i));
    // A list that cannot be built is a failed evaluation here: the message is set, then ERROR with
    // false is returned. The splitting functions assert on the same two outcomes instead. No
    // problem expression is added, since no argument is at fault.
    switch (make_string_list(items, result)) {
        case ListMade::kOk: return true;
        case ListMade::kNoLiteral: set_last_error("Unable to create string expression."); break;
        case ListMade::kNoList: set_last_error("Unable to create expression list."); break;
    }
    result.SetError();
    return false;
}

// The reverse of args_to_list: each element is evaluated, collected as one argument, and the
// collection is written in the syntax of the chosen version. One bad element ends the call, so no
// text is produced from only part of the list.
bool list_to_args(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    int version = 2;
    bool answered_ok = true;
    Value v;
    if (!start_args_conversion(name, args, context, result, "list", version, v, answered_ok)) return answered_ok;
    lodax::ListRef list;
    if (!list.Bind(v)) {
        report("Unable to evaluate first argument to list.", args[0], result);
        return true;
    }
    ::ArgumentList collected;
    for (size_t i = 0; i < list.Elements().size(); ++i) {
        const ExprTree* element = list.Elements()[i];
        Value e;
        // Elements are expressions, not finished values, so each is evaluated in the current
        // context first. Failure here returns false; an element that evaluates to something other
        // than a string gives ERROR with true.
        if (!lodax::EvaluateElement(element, context, e)) {
            // Names the element itself as the problem expression, not the whole list, and counts
            // entries from 0.
            report("Unable to evaluate list entry " + std::to_string(i) + ".", element, result);
            return false;
        }
        std::string text;
        if (!e.IsStringValue(text)) {
            report("Entry " + std::to_string(i) + " did not evaluate to a string.", element, result);
            return true;
        }
        collected.add(text.c_str());
    }
    MyString out;
    MyString error;
    if (version == 1) {
        // Writing V1 can fail, and the reason is then reported against the whole first argument.
        // The V2 branch has no such outcome to handle.
        if (!collected.toV1Text(&out, &error)) {
            report(std::string("Error when parsing argument to arg V1: ") + error.c_str(), args[0], result);
            return true;
        }
    } else {
        collected.toV2Text(&out);
    }
    result.SetText(out.c_str());
    return true;
}

// ------------------------------------------------------------ string lists

// Evaluates (list [, delimiters]) starting at argument `first` into the
// list's items.  READY with the items, ANSWERED with ERROR for a non-string,
// FAILED on a failed evaluation.
lodax::ArgumentsRead read_string_list(const ArgumentList& args, size_t first, EvalContext& context, Value& result,
                                      std::vector<std::string>& items) {
    // Evaluation comes first for both arguments, type checks after. A failed delimiter evaluation
    // therefore wins over a list that is no string: the call fails instead of giving ERROR.
    Value list_value;
    if (!lodax::EvaluateArgument(args, first, context, list_value, result)) return lodax::ARGUMENTS_FAILED;
    std::string delimiters = kDefaultListDelimiters;
    if (args.size() > first + 1) {
        Value d;
        if (!lodax::EvaluateArgument(args, first + 1, context, d, result)) return lodax::ARGUMENTS_FAILED;
        // Overwrites the default only when a delimiter argument is present and is a string; an
        // undefined one does not fall back to the default but gives ERROR.
        if (!d.IsStringValue(delimiters)) {
            result.SetError();
            return lodax::ARGUMENTS_ANSWERED;
        }
    }
    std::string text;
    if (!list_value.IsStringValue(text)) {
        result.SetError();
        return lodax::ARGUMENTS_ANSWERED;
    }
    // This StringList is local, so its items are copied into the caller's vector before it goes
    // away.
    StringList list(text.c_str(), delimiters.c_str());
    list.rewind();
    while (const char* item = list.next()) items.emplace_back(item);
    return lodax::ARGUMENTS_READY;
}

// Finishes a handler after read_string_list.
bool finish_read(lodax::ArgumentsRead read) { return read == lodax::ARGUMENTS_ANSWERED; }

// The size is the number of items StringList yields for the text, the same items the other
// stringList functions work on.
bool string_list_size(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 1 && args.size() != 2) return give_error(result);
    std::vector<std::string> items;
    const lodax::ArgumentsRead read = read_string_list(args, 0, context, result, items);
    if (read != lodax::ARGUMENTS_READY) return finish_read(read);
    result.SetInt(static_cast<long long>(items.size()));
    return true;
}

// Whether truncating `number` toward zero gives a 64-bit integer: from
// -2^63 up to, not including, 2^63 (both exact as doubles); never NaN.
bool fits_integer(double number) { return number >= -0x1p63 && number < 0x1p63; }

// One handler serves four table rows and picks the operation by the name it was called under. Sum
// and average accumulate, minimum and maximum compare; all share the parsing and the choice
// between an integer and a real result.
bool string_list_arithmetic(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 1 && args.size() != 2) return give_error(result);
    std::vector<std::string> items;
    const lodax::ArgumentsRead read = read_string_list(args, 0, context, result, items);
    if (read != lodax::ARGUMENTS_READY) return finish_read(read);

    enum { kSum, kAvg, kMin, kMax } op;
    if (name_is(name, "stringlistsum")) {
        op = kSum;
    } else if (name_is(name, "stringlistavg")) {
        op = kAvg;
    } else if (name_is(name, "stringlistmin")) {
        op = kMin;
    } else if (name_is(name, "stringlistmax")) {
        op = kMax;
    } else {
        // Reached only under a name without a branch above. A further row in kFunctions that uses
        // this handler needs a branch here, or its calls fail.
        result.SetError();
        return false;
    }
    // Returning here also keeps the average below from dividing by zero. Sum and average of no
    // items are the real 0.0, while a minimum or maximum of nothing is undefined.
    if (items.empty()) {
        if (op == kSum || op == kAvg) {
            result.SetReal(0.0);
        } else {
            result.SetUndefined();
        }
        return true;
    }
    // The running value starts from the first item, so an item beyond any
    // fixed start value (past the single-precision range) still counts.
    double running = 0.0;
    bool is_real = false;
    for (size_t i = 0; i < items.size(); ++i) {
        double number = 0.0;
        // Only the start of an item has to be a number: "7x" counts as 7, while "x7" ends the
        // whole call with ERROR.
        if (std::sscanf(items[i].c_str(), "%lf", &number) != 1) return give_error(result);
        // One item with any character besides digits and signs makes the whole result real, even
        // if its value is whole: "1, 2" sums to the integer 3, "1, 2.0" to the real 3.0. Exponents
        // such as "1e3" count as real too.
        if (items[i].find_first_not_of("+-0123456789") != std::string::npos) is_real = true;
        if (i == 0 && (op == kMin || op == kMax)) {
            running = number;
        } else if (op == kMin) {
            if (number < running) running = number;
        } else if (op == kMax) {
            if (number > running) running = number;
        } else {
            running += number;
        }
    }
    // Divided as a double, but an average of integer items is still truncated below: "1, 2" gives
    // 3 / 2 = 1.5 and then the integer 1, while "1, 2.0" gives the real 1.5.
    if (op == kAvg) running /= static_cast<double>(items.size());
    // Truncating a double outside the 64-bit range is undefined and would
    // wrap in practice: such a result, of integer items or not, is a real.
    if (is_real || !fits_integer(running)) {
        result.SetReal(running);
    } else {
        result.SetInt(static_cast<long long>(running));
    }
    return true;
}

// The arguments are the item, the list and optionally the delimiters, hence the list is read from
// position 1. The item's type is checked only after the list was read, so a failed list evaluation
// is passed on first.
bool string_list_member(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 2 && args.size() != 3) return give_error(result);
    Value item_value;
    if (!lodax::EvaluateArgument(args, 0, context, item_value, result)) return false;
    std::vector<std::string> items;
    const lodax::ArgumentsRead read = read_string_list(args, 1, context, result, items);
    if (read != lodax::ARGUMENTS_READY) return finish_read(read);
    std::string item;
    if (!item_value.IsStringValue(item)) return give_error(result);
    // Any name other than stringListMember compares without case, so a new row sharing this
    // handler would get the caseless form.
    const bool ignore_case = !name_is(name, "stringlistmember");
    bool found = false;
    for (const std::string& candidate : items) {
        if (ignore_case ? ascii_stricmp(candidate.c_str(), item.c_str()) == 0 : candidate == item) {
            found = true;
            break;
        }
    }
    result.SetBool(found);
    return true;
}

// The arguments are pattern, list, delimiters and options. They are positional, so a caller who
// wants options has to give the delimiters too.
bool string_list_regexp_member(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() < 2 || args.size() > 4) return give_error(result);
    Value pattern_value;
    if (!lodax::EvaluateArgument(args, 0, context, pattern_value, result)) return false;
    std::vector<std::string> items;
    const lodax::ArgumentsRead read = read_string_list(args, 1, context, result, items);
    if (read != lodax::ARGUMENTS_READY) return finish_read(read);
    std::string options_text;
    if (args.size() == 4) {
        Value o;
        if (!lodax::EvaluateArgument(args, 3, context, o, result)) return false;
        if (!o.IsStringValue(options_text)) return give_error(result);
    }
    std::string pattern;
    if (!pattern_value.IsStringValue(pattern)) return give_error(result);
    // Answered before the pattern is compiled, so with an empty list even a malformed pattern
    // gives undefined rather than ERROR.
    if (items.empty()) {
        result.SetUndefined();
        return true;
    }
    int options = 0;
    for (char c : options_text) {
        // Option letters are accepted in either case and may be combined: "iM" sets caseless and
        // multiline. A letter without a case is ignored without an error.
        switch (ascii_tolower(static_cast<unsigned char>(c))) {
            case 'i': options |= Regex::kCaseless; break;
            case 'm': options |= Regex::kMultiline; break;
            case 's': options |= Regex::kDotAll; break;
            case 'x': options |= Regex::kExtended; break;
            default: break;
        }
    }
    Regex regex;
    const char* error = nullptr;
    int offset = 0;
    if (!regex.compilePattern(MyString(pattern.c_str()), &error, &offset, options)) return give_error(result);
    bool matched = false;
    for (const std::string& item : items) {
        if (regex.matchCapture(MyString(item.c_str()), nullptr)) matched = true;
    }
    result.SetBool(matched);
    return true;
}

// ------------------------------------------------------------ users

bool user_home(const char* name, const ArgumentList& args, EvalContext&, Value& result) {
    // Every path ends in ERROR and no argument is evaluated. The argument count decides only the
    // message and whether the call completes (one or two) or fails (any other count).
    result.SetError();
    if (args.size() == 1 || args.size() == 2) {
        set_last_error("UserHome is not available on Windows.");
        return true;
    }
    set_last_error(std::string("Invalid number of arguments passed to ") + name + "; " + std::to_string(args.size()) +
                   "given, 1 required and 1 optional.");
    return false;
}

// Takes a map name, an input, and optionally a preferred name and a default. Two arguments return
// the whole mapped text; with more, the text is treated as a comma-separated list from which one
// item is chosen, and the default stands when none is.
bool user_map(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() < 2 || args.size() > 4) return give_error(result);
    Value map_name_value, input_value, preferred_value;
    if (!lodax::EvaluateArgument(args, 0, context, map_name_value, result)) return false;
    if (!lodax::EvaluateArgument(args, 1, context, input_value, result)) return false;
    if (args.size() >= 3 && !lodax::EvaluateArgument(args, 2, context, preferred_value, result)) return false;
    // The default is evaluated straight into the result: it stands unless
    // a mapping replaces it.
    if (args.size() == 4 && !lodax::EvaluateArgument(args, 3, context, result, result)) return false;
    // Used on every path that ends without a mapping. With four arguments the result already holds
    // the default and must be left alone; otherwise it becomes undefined.
    auto no_answer = [&]() {
        if (args.size() != 4) result.SetUndefined();
        return true;
    };

    std::string map_name, input;
    if (!map_name_value.IsStringValue(map_name) || !input_value.IsStringValue(input)) {
        // An error in the map name or input overrides even a given default. Other non-strings,
        // such as undefined, count merely as having no mapping.
        if (map_name_value.IsErrorValue() || input_value.IsErrorValue()) return give_error(result);
        return no_answer();
    }
    std::string mapped;
    if (!map_through_user_map(map_name.c_str(), input.c_str(), mapped)) return no_answer();
    if (args.size() == 2) {
        result.SetText(mapped);
        return true;
    }
    StringList items(mapped.c_str(), ",");
    items.rewind();
    std::string preferred;
    if (preferred_value.IsStringValue(preferred)) {
        while (const char* item = items.next()) {
            // The item is returned as the map spells it, not as the caller did: with "alice,bob"
            // mapped and "BOB" preferred, the result is "bob".
            if (ascii_stricmp(item, preferred.c_str()) == 0) {
                result.SetText(item);
                return true;
            }
        }
        return no_answer();
    }
    // An undefined preference means no preference, so the first item is taken. A preference of
    // another non-string type skips this and ends with the default or undefined.
    if (preferred_value.IsUndefinedValue()) {
        if (const char* first = items.next()) {
            result.SetText(first);
            return true;
        }
    }
    return no_answer();
}

// ------------------------------------------------------------ splitting

bool split_at_sign(const char* name, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const lodax::ArgumentsRead read = lodax::EvaluateSoleArgument(args, context, v, result);
    if (read != lodax::ARGUMENTS_READY) return read == lodax::ARGUMENTS_ANSWERED;
    std::string text;
    if (!v.IsStringValue(text)) return give_error(result);
    // Only the first @ separates, so "a@b@c" becomes "a" and "b@c". Both parts are always present
    // in the result, and either may be empty.
    const size_t at = text.find('@');
    std::vector<std::string> parts;
    if (at != std::string::npos) {
        parts = {text.substr(0, at), text.substr(at + 1)};
    } else if (name_is(name, "splitslotname")) {
        parts = {"", text};
    } else {
        parts = {text, ""};
    }
    make_string_list_or_die(parts, result);
    return true;
}

// Both arguments are evaluated before either type is checked, and a non-string in either gives
// ERROR. Each character of the second argument is a delimiter by itself, not part of a longer
// separator.
bool split(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 1 && args.size() != 2) return give_error(result);
    Value text_value;
    if (!lodax::EvaluateArgument(args, 0, context, text_value, result)) return false;
    std::string delimiters = kDefaultSplitDelimiters;
    if (args.size() == 2) {
        Value d;
        if (!lodax::EvaluateArgument(args, 1, context, d, result)) return false;
        if (!d.IsStringValue(delimiters)) return give_error(result);
    }
    std::string text;
    if (!text_value.IsStringValue(text)) return give_error(result);

    // Blanks around a separator are padding, so only a repeated visible
    // separator (",," or ", ,") stands for an empty field.
    std::vector<std::string> pieces;
    char last_visible = '\0';
    size_t piece_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A NUL inside the text is never treated as a delimiter and stays part of its piece.
        if (c == '\0' || delimiters.find(c) == std::string::npos) continue;
        const bool blank = ascii_isspace(static_cast<unsigned char>(c));
        if (i > piece_start) {
            pieces.push_back(text.substr(piece_start, i - piece_start));
        } else if (!blank && c == last_visible) {
            pieces.emplace_back();
        }
        if (!blank) last_visible = c;
        piece_start = i + 1;
    }
    // Picks up the text after the last delimiter. Nothing is added when the text ends with one, so
    // "a," yields just "a".
    if (piece_start < text.size()) pieces.push_back(text.substr(piece_start));
    make_string_list_or_die(pieces, result);
    return true;
}

// Several rows share a handler that tells them apart by name, so renaming a row also means
// changing the name_is comparisons in string_list_arithmetic, string_list_member or split_at_sign.
const lodax::BuiltinFunction kFunctions[] = {
    {"envV1ToV2", env_v1_to_v2},
    {"mergeEnvironment", merge_environment},
    {"listToArgs", list_to_args},
    {"argsToList", args_to_list},
    {"stringListSize", string_list_size},
    {"stringListSum", string_list_arithmetic},
    {"stringListAvg", string_list_arithmetic},
    {"stringListMin", string_list_arithmetic},
    {"stringListMax", string_list_arithmetic},
    {"stringListMember", string_list_member},
    {"stringListIMember", string_list_member},
    {"stringList_regexpMember", string_list_regexp_member},
    {"userHome", user_home},
    {"userMap", user_map},
    {"splitusername", split_at_sign},
    {"splitslotname", split_at_sign},
    {"split", split},
};

}  // namespace

// The returned rows are the static table itself, not a copy, so they stay valid for the life of
// the program and must not be freed. The count follows the table's size when rows are added.
const lodax::BuiltinFunction* record_builtin_functions(size_t& count) {
    count = sizeof(kFunctions) / sizeof(kFunctions[0]);
    return kFunctions;
}

// Makes the functions known to lodax by handing it every row of the table; a function added to the
// table needs no further step here.
void register_record_builtins() {
    size_t count = 0;
    const lodax::BuiltinFunction* rows = record_builtin_functions(count);
    for (size_t i = 0; i < count; ++i) lodax::FunctionCall::RegisterFunction(rows[i].name, rows[i].handler);
}

}  // namespace lodax_ext
