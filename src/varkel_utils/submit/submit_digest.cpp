// The late-materialization digest: the description's own entries as
// "name=value" lines, everything that is the same for every job expanded,
// the per-job variables left as references for whoever makes the jobs.
//
// Invariants: the engine's default macros never become lines (their
// references are expanded), nor do the loop variables (whatever item they
// hold now, whoever makes the jobs sets them item by item); a path value with nothing left to expand is
// made absolute here, because the jobs are made elsewhere, later, from
// another directory, and its '$' are written as $(DOLLAR) so that the path
// reads back as it is, whatever the submit directory is called; a path
// value that still holds a reference (a per-job directory, say) stays as
// it is, and whoever makes the jobs resolves it against FACTORY.Iwd as the
// direct road resolves it against the submit directory.  A reference that
// expands to nothing stays a reference where expanding it would leave a
// blank at the value's edge, which the line reader would trim.  A value
// that cannot be expanded fails the digest with an error on the engine
// and abortCode set, never the process.  Whoever makes the jobs reads the
// digest back with the submit language, so every entry is written in a
// form that language returns unchanged: one "name=value" line, or a
// here-document when the value spans lines.  A name the language reads as
// a statement there ("queue" in any form, a conditional word before a
// here-document), and a name or value that neither form returns exactly
// (it could add or swallow lines of its own), fail the digest with the key
// named instead of changing the jobs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/submit/submit_utils.h"

namespace {

// Names that stay references: they change from job to job.
const char* const kPerJobNames[] = {"Process", "ProcId", "Step", "Row", "Node", "Item"};
const char* const kClusterNames[] = {"Cluster", "ClusterId"};
// Left out unless the caller keeps them: what they do depends on the
// submitting side's own environment and settings.
const char* const kEnvironmentNames[] = {"getenv", "get_env", "allow_startup_script", "AllowStartupScript"};
// Keys whose values are files or directories.
const char* const kPathKeys[] = {"Cmd", "executable", "initial_dir", "initialdir", "Iwd", "job_iwd"};

bool is_path_key(const char* key) {
    for (const char* name : kPathKeys) {
        if (ascii_stricmp(key, name) == 0) return true;
    }
    return false;
}

bool is_blank(char c) { return ascii_isspace(static_cast<unsigned char>(c)); }

bool has_blank_edge(const std::string& text) {
    return !text.empty() && (is_blank(text.front()) || is_blank(text.back()));
}

// A text the line reader hands back as it stands: it trims blanks at both
// ends and joins a line that ends in a backslash to the next one.
bool survives_line_reader(const std::string& text) {
    if (text.empty()) return true;
    return !is_blank(text.front()) && !is_blank(text.back()) && text.back() != '\\';
}

std::vector<std::string> split_lines(const std::string& value) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', start)) {
        lines.push_back(value.substr(start, at - start));
        start = at + 1;
    }
    lines.push_back(value.substr(start));
    return lines;
}

// A here-document drops empty and '#' lines besides what the line reader
// does, and ends at the first line that is '@' and its tag.
bool survives_here_document(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#' || !survives_line_reader(line)) return false;
    }
    return true;
}

std::string unused_tag(const std::vector<std::string>& lines) {
    for (int n = 0;; ++n) {
        const std::string tag = n == 0 ? "end" : "end" + std::to_string(n);
        bool used = false;
        for (const std::string& line : lines) used = used || line == "@" + tag;
        if (!used) return tag;
    }
}

// Names the submit language reads as a statement instead of an entry: a
// line of "queue" in either form, and the here-document form of the
// conditional words (the blank before "@=" makes the line one of theirs).
bool reads_as_statement(const std::string& key, bool here_document) {
    if (ascii_stricmp(key.c_str(), "queue") == 0) return true;
    if (!here_document) return false;
    for (const char* word : {"if", "elif", "else", "endif"}) {
        if (ascii_stricmp(key.c_str(), word) == 0) return true;
    }
    return false;
}

enum class Written { kYes, kNotTheName, kNotTheValue };

// Appends one entry in a form the submit language reads back as exactly
// this name and value; nothing is appended when there is none (the name
// is not valid or would be read as a statement, or the value would not
// come back unchanged).  A "+name" entry is written as the "MY.name" the
// language itself makes of it, which a here-document can carry too.
Written append_entry(std::string& out, const char* raw_key, const std::string& value) {
    const std::string key = raw_key[0] == '+' ? std::string("MY.") + (raw_key + 1) : std::string(raw_key);
    const bool here_document = value.find('\n') != std::string::npos;
    if (!param_name_is_valid(key.c_str()) || reads_as_statement(key, here_document)) return Written::kNotTheName;
    if (!here_document) {
        if (!survives_line_reader(value)) return Written::kNotTheValue;
        out.append(key).append("=").append(value).append("\n");
        return Written::kYes;
    }
    const std::vector<std::string> lines = split_lines(value);
    if (!survives_here_document(lines)) return Written::kNotTheValue;
    const std::string tag = unused_tag(lines);
    out.append(key).append(" @=").append(tag).append("\n");
    for (const std::string& line : lines) out.append(line).append("\n");
    out.append("@").append(tag).append("\n");
    return Written::kYes;
}

// The error of an entry that cannot be written, on the engine.
void refuse_entry(SubmitHash& engine, const char* key, Written why) {
    if (why == Written::kNotTheName) {
        engine.addError(stderr,
                        "the name %s cannot be written into the submit digest (not a valid name, or one the submit "
                        "language reads as a statement there)\n",
                        key);
    } else {
        engine.addError(stderr,
                        "the value of %s cannot be written into the submit digest unchanged (blanks at the start or "
                        "end of a line, an empty line, a line that starts with '#' or ends in a backslash)\n",
                        key);
    }
    engine.abortCode = 1;
}

// Plain references to names, $(DOLLAR) aside.
class PlainReferences : public ConfigMacroBodyCheck {
public:
    bool skip(int id, const char* body, int body_length) override {
        return id != MACRO_FUNC_PLAIN || is_dollar_reference(id, body, body_length);
    }
};

// The names of `raw`'s own plain references, other than the kept ones,
// that expand to nothing.
AttrNameSet empty_references(const std::string& raw, const AttrNameSet& kept, SubmitHash& engine) {
    AttrNameSet empty;
    PlainReferences plain;
    MacroRefPlace place;
    for (size_t from = 0; find_macro_ref(raw.c_str(), raw.size(), from, config_macro_prefix, plain, place);
         from = place.end) {
        const size_t name_end = place.colon != 0 ? place.colon : place.end - 1;
        const std::string name = raw.substr(place.body, name_end - place.body);
        std::string probe = raw.substr(place.start, place.end - place.start);
        if (kept.count(name) == 0 &&
            selective_expand_macro(probe, kept, engine.macroSet(), engine.lookupContext()) == 0 && probe.empty()) {
            empty.insert(name);
        }
    }
    return empty;
}

// `raw` expanded but for the kept names: the number of references left,
// or -1 after a reported error.  When the expansion leaves a blank at an
// edge, the references that expanded to nothing are kept as well.
int expand_for_digest(const std::string& raw, const AttrNameSet& kept, SubmitHash& engine, std::string& value) {
    value = raw;
    const int left = selective_expand_macro(value, kept, engine.macroSet(), engine.lookupContext());
    if (left < 0 || !has_blank_edge(value)) return left;
    const AttrNameSet empty = empty_references(raw, kept, engine);
    if (empty.empty()) return left;
    AttrNameSet more = kept;
    more.insert(empty.begin(), empty.end());
    value = raw;
    return selective_expand_macro(value, more, engine.macroSet(), engine.lookupContext());
}

// A path with nothing left to expand, made absolute and written so that it
// reads back as that path.
bool takes_absolute_form(const char* key, const std::string& value, int left) {
    return left == 0 && is_path_key(key) && !value.empty() && value.find("$$(") == std::string::npos &&
           url_scheme_end(value.c_str()) == nullptr;
}

}  // namespace

const char* SubmitHash::buildFactoryDigest(std::string& out, int32_t cluster_id, StringList& loop_variables,
                                           int keep_environment) {
    out.reserve(out.size() + 80u * static_cast<size_t>(macros_.size));

    AttrNameSet unexpanded(std::begin(kPerJobNames), std::end(kPerJobNames));
    AttrNameSet omitted;
    loop_variables.rewind();
    while (const char* name = loop_variables.next()) {
        unexpanded.insert(name);
        omitted.insert(name);
    }
    if (cluster_id > 0) {
        std::snprintf(live_cluster_, SUBMIT_LIVE_BUFFER_SIZE, "%d", static_cast<int>(cluster_id));
    } else {
        unexpanded.insert(std::begin(kClusterNames), std::end(kClusterNames));
    }
    if (keep_environment == 0) omitted.insert(std::begin(kEnvironmentNames), std::end(kEnvironmentNames));

    macro_set_sort(macros_);
    MacroSetIterator it(macros_, MACRO_ITER_NO_DEFAULTS);
    for (bool more = !macro_iter_done(it); more; more = macro_iter_next(it)) {
        const char* key = macro_iter_key(it);
        if (key == nullptr || key[0] == '$' || omitted.count(key) != 0) continue;
        const char* raw = macro_iter_value(it);
        std::string value;
        if (raw != nullptr) {
            const int left = expand_for_digest(raw, unexpanded, *this, value);
            if (left < 0) {
                addError(stderr, "cannot expand %s for the submit digest\n", key);
                abortCode = 1;
                return nullptr;
            }
            if (takes_absolute_form(key, value, left)) value = dollars_escaped(fullPath(value.c_str(), false));
        }
        const Written written = append_entry(out, key, value);
        if (written != Written::kYes) {
            refuse_entry(*this, key, written);
            return nullptr;
        }
    }
    return out.c_str();
}
