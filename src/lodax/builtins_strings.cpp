// String and regular-expression functions: concatenation and joining, case
// mapping, substrings, comparison, the regular-expression family and the
// intersection of two delimited string lists.
//
// Invariants: non-string arguments become text through the text conversion
// (UNDEFINED and ERROR pass through as values); byte-wise operations use
// ASCII rules only, never the process locale; no offset or length read
// from an expression can index outside the text.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lodax/internal/builtin_functions.h"
#include "lodax/builtin_support.h"
#include "lodax/internal/regex_match.h"
#include "platform/ascii_text.h"

namespace lodax {

namespace {

enum TextOutcome { TEXT_OK, TEXT_UNDEFINED, TEXT_ERROR };

TextOutcome TextOf(const Value& v, std::string& out) {
    if (v.IsStringValue(out)) return TEXT_OK;
    Value text;
    ConvertToText(v, text);
    if (text.IsStringValue(out)) return TEXT_OK;
    return text.IsUndefinedValue() ? TEXT_UNDEFINED : TEXT_ERROR;
}

// Sets the result for a text that could not be had; true when it could.
bool TakeText(TextOutcome outcome, Value& result) {
    if (outcome == TEXT_UNDEFINED) result.SetUndefined();
    if (outcome == TEXT_ERROR) result.SetError();
    return outcome == TEXT_OK;
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The texts of the items, with the separator's text between them (nothing
// without a separator); an item or separator without a text answers
// UNDEFINED or ERROR as its conversion does.
bool SetJoinedText(const std::vector<Value>& items, const Value* separator, Value& result) {
    std::string sep_text;
    if (separator && !TakeText(TextOf(*separator, sep_text), result)) return true;
    std::string out, text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!TakeText(TextOf(items[i], text), result)) return true;
        if (i > 0) out += sep_text;
        out += text;
    }
    result.SetText(out);
    return true;
}

// The option letters of a regular-expression call: an absent argument sets
// none.  Checked after the ERROR and UNDEFINED rules of the other
// arguments, as the caller orders them.
bool OptionsOf(const Value* options, uint32_t& flags, Value& result) {
    flags = 0;
    if (!options) return true;
    std::string letters;
    if (options->IsUndefinedValue()) {
        result.SetUndefined();
        return false;
    }
    if (!options->IsStringValue(letters)) {
        result.SetError();
        return false;
    }
    flags = RegexOptionsFromLetters(letters);
    return true;
}

void SplitList(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || delimiters.find(text[i]) != std::string::npos) {
            if (i > start) out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
}

// The argument rules of the regular-expression calls: `fixed` arguments
// and then an optional string of option letters.  ERROR in any argument
// answers ERROR, then UNDEFINED in a fixed one answers UNDEFINED, and only
// then are the option letters read.  `v` holds room for fixed + 1 values.
ArgumentsRead RegexArguments(const ArgumentList& args, size_t fixed, EvalContext& context, Value* v, uint32_t& flags,
                             Value& result) {
    if (args.size() != fixed && args.size() != fixed + 1) {
        result.SetError();
        return ARGUMENTS_ANSWERED;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (!EvaluateArgument(args, i, context, v[i], result)) return ARGUMENTS_FAILED;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (v[i].IsErrorValue()) {
            result.SetError();
            return ARGUMENTS_ANSWERED;
        }
    }
    for (size_t i = 0; i < fixed; ++i) {
        if (v[i].IsUndefinedValue()) {
            result.SetUndefined();
            return ARGUMENTS_ANSWERED;
        }
    }
    const Value* options = args.size() == fixed + 1 ? &v[fixed] : nullptr;
    return OptionsOf(options, flags, result) ? ARGUMENTS_READY : ARGUMENTS_ANSWERED;
}

// A regular-expression call whose `fixed` arguments are all texts: reads
// them by the rules above, puts those after the pattern into texts[0 ..
// fixed - 2] and compiles the pattern into matcher.  A non-text argument or
// a pattern that does not compile answers ERROR.
ArgumentsRead CompiledRegexCall(const ArgumentList& args, size_t fixed, EvalContext& context, RegexMatcher& matcher,
                                std::string* texts, Value& result) {
    Value v[4];
    uint32_t flags = 0;
    const ArgumentsRead read = RegexArguments(args, fixed, context, v, flags, result);
    if (read != ARGUMENTS_READY) return read;
    std::string pattern;
    bool all_texts = v[0].IsStringValue(pattern);
    for (size_t i = 1; i < fixed && all_texts; ++i) all_texts = v[i].IsStringValue(texts[i - 1]);
    if (!all_texts || !matcher.Compile(pattern, flags)) {
        result.SetError();
        return ARGUMENTS_ANSWERED;
    }
    return ARGUMENTS_READY;
}

}  // namespace

bool FnStrCat(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    std::vector<Value> items;
    for (size_t i = 0; i < args.size(); ++i) {
        Value v;
        if (!EvaluateArgument(args, i, context, v, result)) return false;
        items.push_back(v);
    }
    return SetJoinedText(items, nullptr, result);
}

bool FnJoin(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.empty()) {
        result.SetText("");
        return true;
    }
    std::vector<Value> items;
    Value separator, last;
    bool from_list = false;
    if (args.size() <= 2) {
        if (!EvaluateArgument(args, args.size() - 1, context, last, result)) return false;
        ListRef list;
        if (list.Bind(last)) {
            from_list = true;
            if (args.size() == 2) {
                if (!EvaluateArgument(args, 0, context, separator, result)) return false;
            } else {
                separator.SetText("");
            }
            for (const ExprTree* element : list.Elements()) {
                Value e;
                if (!EvaluateElement(element, context, e)) {
                    result.SetError();
                    return false;
                }
                items.push_back(e);
            }
        }
    }
    if (!from_list) {
        if (args.size() == 1) {
            separator = last;
        } else if (!EvaluateArgument(args, 0, context, separator, result)) {
            return false;
        }
        for (size_t i = 1; i < args.size(); ++i) {
            Value v;
            if (args.size() == 2 && i == 1) {
                v = last;  // already evaluated above
            } else if (!EvaluateArgument(args, i, context, v, result)) {
                return false;
            }
            items.push_back(v);
        }
    }
    return SetJoinedText(items, &separator, result);
}

bool ChangeCase(unsigned char (*map)(unsigned char), const ArgumentList& args, EvalContext& context, Value& result) {
    Value v;
    const ArgumentsRead read = EvaluateSoleArgument(args, context, v, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    std::string text;
    if (!TakeText(TextOf(v, text), result)) return true;
    for (char& c : text) c = static_cast<char>(map(static_cast<unsigned char>(c)));
    result.SetText(text);
    return true;
}

bool FnSubstr(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 2 && args.size() != 3) {
        result.SetError();
        return true;
    }
    Value v[3];
    for (size_t i = 0; i < args.size(); ++i) {
        if (!EvaluateArgument(args, i, context, v[i], result)) return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (v[i].IsUndefinedValue()) {
            result.SetUndefined();
            return true;
        }
    }
    std::string text;
    long long offset = 0, length = 0;
    if (!v[0].IsStringValue(text) || !v[1].IsIntegerValue(offset) ||
        (args.size() == 3 && !v[2].IsIntegerValue(length))) {
        result.SetError();
        return true;
    }
    const long long n = static_cast<long long>(text.size());
    if (offset < 0) offset += n;
    // An offset still before the start takes the text from its beginning.
    if (offset < 0) offset = 0;
    if (offset > n) offset = n;
    long long rest = n - offset;
    long long count = rest;
    if (args.size() == 3) {
        if (length > 0) {
            count = std::min(length, rest);
        } else if (length < 0) {
            count = std::max(rest + length, 0LL);
        } else {
            count = 0;
        }
    }
    result.SetText(text.substr(static_cast<size_t>(offset), static_cast<size_t>(count)));
    return true;
}

bool CompareString(LetterCase letter_case, const ArgumentList& args, EvalContext& context, Value& result) {
    Value a, b;
    const ArgumentsRead read = EvaluateTwoArguments(args, context, a, b, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    if (a.IsUndefinedValue() || b.IsUndefinedValue()) {
        result.SetUndefined();
        return true;
    }
    std::string ta, tb;
    if (!TakeText(TextOf(a, ta), result) || !TakeText(TextOf(b, tb), result)) return true;
    // Bytes compare as unsigned in both orders.
    result.SetInt(Sign(letter_case == CASE_IGNORED ? ascii_stricmp(ta.c_str(), tb.c_str())
                                                   : std::strcmp(ta.c_str(), tb.c_str())));
    return true;
}

bool FnRegexp(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    RegexMatcher matcher;
    std::string target;
    const ArgumentsRead read = CompiledRegexCall(args, 2, context, matcher, &target, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    switch (matcher.Match(target)) {
        case RegexMatcher::MATCHED: result.SetBool(true); break;
        case RegexMatcher::NO_MATCH: result.SetBool(false); break;
        default: result.SetError(); break;
    }
    return true;
}

bool FnRegexpMember(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    Value v[3];
    uint32_t flags = 0;
    const ArgumentsRead read = RegexArguments(args, 2, context, v, flags, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    std::string pattern;
    ListRef list;
    if (!v[0].IsStringValue(pattern) || !list.Bind(v[1])) {
        result.SetError();
        return true;
    }
    // Compiled once, when the first text element is tried.
    RegexMatcher matcher;
    bool compiled = false;
    bool saw_undefined = false;
    for (const ExprTree* element : list.Elements()) {
        Value e;
        if (!EvaluateElement(element, context, e)) {
            result.SetError();
            return true;
        }
        std::string target;
        if (e.IsStringValue(target)) {
            if (!compiled && !matcher.Compile(pattern, flags)) {
                result.SetError();
                return true;
            }
            compiled = true;
            RegexMatcher::Outcome outcome = matcher.Match(target);
            if (outcome == RegexMatcher::MATCHED) {
                result.SetBool(true);
                return true;
            }
            if (outcome == RegexMatcher::FAILED) {
                result.SetError();
                return true;
            }
        } else if (e.IsUndefinedValue()) {
            saw_undefined = true;
        } else {
            result.SetError();
            return true;
        }
    }
    if (saw_undefined) {
        result.SetUndefined();
    } else {
        result.SetBool(false);
    }
    return true;
}

bool FnRegexps(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    RegexMatcher matcher;
    std::string texts[2];  // the target and the template
    const ArgumentsRead read = CompiledRegexCall(args, 3, context, matcher, texts, result);
    if (read != ARGUMENTS_READY) return read == ARGUMENTS_ANSWERED;
    std::string out;
    switch (matcher.Match(texts[0])) {
        case RegexMatcher::NO_MATCH: result.SetText(""); break;
        case RegexMatcher::MATCHED:
            if (matcher.Substitute(texts[0], texts[1], out)) {
                result.SetText(out);
            } else {
                result.SetError();
            }
            break;
        default: result.SetError(); break;
    }
    return true;
}

bool FnStringListsIntersect(const char*, const ArgumentList& args, EvalContext& context, Value& result) {
    if (args.size() != 2 && args.size() != 3) {
        result.SetError();
        return true;
    }
    Value v[3];
    for (size_t i = 0; i < args.size(); ++i) {
        // A failed evaluation is an ERROR value here, not a failed call.
        if (!EvaluateArgument(args, i, context, v[i], result)) return true;
    }
    const Value* delimiters = args.size() == 3 ? &v[2] : nullptr;
    if (v[0].IsErrorValue() || v[1].IsErrorValue() || (delimiters && delimiters->IsErrorValue())) {
        result.SetError();
        return true;
    }
    if (v[0].IsUndefinedValue() || v[1].IsUndefinedValue() || (delimiters && delimiters->IsUndefinedValue())) {
        result.SetUndefined();
        return true;
    }
    std::string delims = " ,";
    if (delimiters) {
        std::string given;
        if (!delimiters->IsStringValue(given)) {
            result.SetError();
            return true;
        }
        if (!given.empty()) delims = given;
    }
    std::string a, b;
    if (!v[0].IsStringValue(a) || !v[1].IsStringValue(b)) {
        result.SetError();
        return true;
    }
    std::vector<std::string> left, right;
    SplitList(a, delims, left);
    SplitList(b, delims, right);
    for (const std::string& item : left) {
        if (std::find(right.begin(), right.end(), item) != right.end()) {
            result.SetBool(true);
            return true;
        }
    }
    result.SetBool(false);
    return true;
}

}  // namespace lodax
