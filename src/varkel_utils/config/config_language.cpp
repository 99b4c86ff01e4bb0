// The parser of the configuration language; see config_language.h.
//
// Every line is copied out of the reader's shared buffer before it is
// parsed, because an include reads through the same buffer.  Expansion
// failures inside special functions stop the program through the
// fatal-error reporter, whose hook may throw instead: files this parser
// opens are closed on that path too.
#include "varkel_utils/config/config_language.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ascii_text.h"
#include "varkel_utils/config/internal/config_if_state.h"
#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/internal/metaknobs.h"
#include "varkel_utils/config/config_source.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/safe_open.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

// Parses a configuration source or submit file line by line into a macro set. SourceParser::run
// reads lines and gives each to parse_line, which collects heredoc text, lets ConfigIfState handle
// conditional blocks, and passes the remaining active lines to statement. That splits off the
// keyword and operator and leads to an include, a use, an error or warning, an assignment, or the
// submit handler. Includes call parse_config_source again one level deeper with the same macro set
// and error text. A result of 0 means go on; any other ends the parse of the source.
const int kConfigVerbose = D_CONFIG | 0x100;
const size_t kCopyBlock = 16384;

// Closes a FILE on every path out of a scope unless released.
struct FileGuard {
    FILE* fp;
    explicit FileGuard(FILE* f) : fp(f) {}
    ~FileGuard() {
        if (fp != nullptr) fclose(fp);
    }
    // Hands the file back to the caller, who must close it; fp is cleared so that the destructor
    // does not close it a second time.
    FILE* release() {
        FILE* f = fp;
        fp = nullptr;
        return f;
    }
};

const char* skip_blanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

std::string trimmed(std::string s) {
    trim(s);
    return s;
}

// An id that is negative or past the set's source table gives an empty name, so a message can
// still be built.
const char* source_name(const MacroSet& set, const MacroSource& source) {
    if (source.id >= 0 && static_cast<size_t>(source.id) < set.sources.size()) return set.sources[source.id];
    return "";
}

// What an include statement's argument asks for.
struct IncludeRequest {
    bool if_exists = false;
    bool command = false;
    bool into = false;
    // The word after "into", still unexpanded; include_statement expands and trims it.
    std::string destination;
};

// Splits the keywords of an include; false with the keyword error (which
// may be empty) when a word is not one of them.
bool parse_include_keywords(const std::string& argument, IncludeRequest& req, std::string& kw_error) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < argument.size()) {
        while (i < argument.size() && (argument[i] == ' ' || argument[i] == '\t')) ++i;
        size_t start = i;
        while (i < argument.size() && argument[i] != ' ' && argument[i] != '\t') ++i;
        if (i > start) words.push_back(argument.substr(start, i - start));
    }
    size_t w = 0;
    // These words are matched with their exact case and in a fixed order: an optional ifexist,
    // then command or output, then into with its destination. "ifexist command into out.conf" sets
    // all three flags and the destination out.conf.
    if (w < words.size() && (words[w] == "ifexist" || words[w] == "ifexists")) {
        req.if_exists = true;
        ++w;
    }
    if (w < words.size() && (words[w] == "command" || words[w] == "output")) {
        req.command = true;
        ++w;
        if (w < words.size() && words[w] == "into") {
            req.into = true;
            ++w;
            if (w < words.size()) {
                req.destination = words[w];
            } else {
                kw_error = "expected filename after keyword 'into'";
                return false;
            }
        }
        return true;  // other words after command are ignored
    }
    // Without command or output, every word must have been used up; a leftover one, "into"
    // included, fails with kw_error empty.
    return w == words.size();
}

// The exit code of a finished command stream, through the services.
int finish_command(FILE* fp) { return config_services().finish_command(fp); }

// Copies the output of the include's source into destination; false with
// errtext when nothing usable was written (the destination is then gone).
bool copy_into(const std::string& source_text, bool command, const std::string& destination, std::string& errtext) {
    FILE* in = nullptr;
    if (command) {
        // The '|' that marks a command and the blanks around it are not part of the command line:
        // "date |" is started as "date".
        std::string text = source_text;
        while (!text.empty() && (text.back() == '|' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
        std::string error;
        bool split_failed = false;
        in = config_services().start_command(text.c_str(), error, split_failed);
        if (in == nullptr) {
            errtext = split_failed ? "Can't append args, " + error : "not a valid command";
            return false;
        }
    } else {
        in = safe_fopen_existing(source_text.c_str(), "rb");
        if (in == nullptr) {
            errtext = "can't open input file";
            return false;
        }
    }
    // Opened after the input, so a source that cannot be opened leaves the destination untouched.
    FILE* out = safe_fopen_file(destination.c_str(), "wb", 0644);
    if (out == nullptr) {
        // A stream from start_command is ended by finish_command, a plain file by fclose; this
        // holds on the failure path too.
        if (command) {
            finish_command(in);
        } else {
            fclose(in);
        }
        errtext = "can't open '" + destination + "' for write";
        return false;
    }
    std::vector<char> block(kCopyBlock);
    int read_error = 0, write_error = 0;
    for (;;) {
        size_t n = fread(block.data(), 1, block.size(), in);
        if (n > 0 && fwrite(block.data(), 1, n, out) != n) {
            // errno may be 0 here; -1 keeps the failure distinguishable from success.
            write_error = errno ? errno : -1;
            break;
        }
        // A short block means the end or an error. 40000 bytes arrive as 16384, 16384 and 7232; an
        // input of exactly 16384 takes one more round that reads nothing.
        if (n < block.size()) {
            if (ferror(in)) read_error = errno ? errno : -1;
            break;
        }
    }
    // Buffered data may be written only now, so a full disk can first show up here. An earlier
    // write error is kept.
    if (fclose(out) != 0 && write_error == 0) write_error = errno ? errno : -1;
    int exit_code = 0;
    if (command) {
        exit_code = finish_command(in);
    } else {
        fclose(in);
    }
    if (read_error || write_error) {
        // A partial file must not stay: include_statement tries an existing destination first, and
        // the next run would read the fragment as if it were complete.
        remove(destination.c_str());
        errtext = "read error " + std::to_string(read_error) + " or write error " + std::to_string(write_error) +
                  " during copy";
        return false;
    }
    // A command that fails after writing output counts as a failure as well, and its output is
    // dropped for the same reason.
    if (exit_code != 0) {
        remove(destination.c_str());
        errtext = "exited with error " + std::to_string(exit_code);
        return false;
    }
    return true;
}

class SourceParser {
public:
    SourceParser(MacroStream& stream, int depth, MacroSet& set, int options, MacroEvalContext* ctx, std::string& errmsg,
                 SubmitLineHandler handler, void* user)
        : stream_(stream),
          src_(stream.source()),
          depth_(depth),
          set_(set),
          options_(options),
          caller_ctx_(ctx),
          errmsg_(errmsg),
          handler_(handler),
          user_(user) {
        // Without a caller's context the parser uses its own, which ctx() then hands out.
        if (ctx == nullptr) {
            own_ctx_ = MacroEvalContext{};
            own_ctx_.use_mask = 2;
        }
        kind_ = handler_ ? "Submit file" : "Config source";
        line_options_ = (set.options & MACRO_SET_OLD_COMMENTS) ? CONFIG_LINE_OLD_COMMENTS : CONFIG_LINE_NEW_COMMENTS;
        colon_level_ = (set.options & MACRO_SET_WARN_COLON) ? 1 : 0;
    }

    int run();

private:
    MacroEvalContext& ctx() { return caller_ctx_ ? *caller_ctx_ : own_ctx_; }
    const char* name() const { return source_name(set_, src_); }
    bool submit_mode() const { return handler_ != nullptr; }

    // One line; 0 to go on, else the result that ends the parse.
    int parse_line(const std::string& line);
    bool pragma(const std::string& line);
    int statement(std::string& line);
    int error_statement(bool is_error, const std::string& argument, const char* value);
    int include_statement(const std::string& argument, const char* value);
    int parse_included(FILE* fp, MacroSource& source);
    int assignment(const char* name, char op, const char* value);
    int call_handler(std::string& line);
    // Hands a line to the submit callback; a rejected queue line is reported.
    int submit_line(std::string& line);

    MacroStream& stream_;
    MacroSource& src_;
    int depth_;
    MacroSet& set_;
    int options_;
    // May be null. It is passed on as it is to included sources, whose parsers then set up their
    // own context.
    MacroEvalContext* caller_ctx_;
    MacroEvalContext own_ctx_{};
    std::string& errmsg_;
    SubmitLineHandler handler_;
    void* user_;

    const char* kind_;
    int line_options_;
    // How a ':' used as an assignment is treated: 0 accepts it silently, 1 warns and 2 is an error
    // that ends the parse. It starts from the set's options, and "#opt:strict" raises it to 2.
    int colon_level_;
    ConfigIfState if_state_;

    bool in_heredoc_ = false;
    std::string heredoc_name_;
    std::string heredoc_tag_;
    std::string heredoc_value_;
    // Set after the first collected line, so newlines go between lines and not before the first or
    // after the last.
    bool heredoc_has_lines_ = false;
};

int SourceParser::run() {
    const char* raw = stream_.getline(line_options_);
    if (raw == nullptr) dprintf(D_FULLDEBUG, "WARNING: %s is empty: %s\n", kind_, name());
    for (; raw != nullptr; raw = stream_.getline(line_options_)) {
        std::string line(raw);
        int rc = parse_line(line);
        if (rc != 0) return rc;
    }
    // Checked before the open ifs: while a heredoc is open, an endif is collected as text, so a
    // missing end tag would otherwise show up as a missing endif.
    if (in_heredoc_) {
        config_report_error(set_, stderr, -1, kind_, "Found end-of-file while scanning for '@%s' in %s\n",
                            heredoc_tag_.c_str(), name());
        return -1;
    }
    if (if_state_.open()) {
        config_report_error(set_, stderr, -1, kind_, "Error \"%s\", Line %d: \n", name(), src_.line);
        errmsg_ = "endif(s) not found before end-of-file";
        return -1;
    }
    return 0;
}

bool SourceParser::pragma(const std::string& line) {
    if (!(set_.options & MACRO_SET_PRAGMAS)) return false;
    if (ascii_stricmp(line.c_str(), "#opt:oldcomment") == 0) {
        line_options_ = CONFIG_LINE_OLD_COMMENTS;
    } else if (ascii_stricmp(line.c_str(), "#opt:newcomment") == 0) {
        line_options_ = CONFIG_LINE_NEW_COMMENTS;
    } else if (ascii_stricmp(line.c_str(), "#opt:strict") == 0) {
        colon_level_ = 2;
    } else {
        return false;
    }
    return true;
}

// The order of the steps matters. Blank lines and comments go first, then an open heredoc takes
// the line, then the block keywords are looked for, and only a line in an active block reaches
// statement.
int SourceParser::parse_line(const std::string& whole) {
    const char* p = whole.c_str();
    while (ascii_isspace(static_cast<unsigned char>(*p))) ++p;
    // This also applies inside a heredoc: empty lines and lines starting with '#' do not become
    // part of its value.
    if (*p == '\0' || *p == '#') {
        if (*p == '#') pragma(p);
        return 0;
    }
    if (in_heredoc_) {
        // The end tag must be the rest of the line exactly: after "X @=end", "@end" closes the
        // value while "@end2" is one more line of it.
        if (*p == '@' && heredoc_tag_ == p + 1) {
            in_heredoc_ = false;
            MallocText value(expand_self_refs(heredoc_value_.c_str(), heredoc_name_.c_str(), set_, ctx()));
            if (!value) return -1;
            macro_insert(heredoc_name_.c_str(), value.get(), set_, src_, ctx());
            heredoc_value_.clear();
            heredoc_has_lines_ = false;
        } else {
            if (heredoc_has_lines_) heredoc_value_ += '\n';
            heredoc_value_ += p;
            heredoc_has_lines_ = true;
        }
        return 0;
    }
    if (*p == ':') {
        const char* rest = p + 1;
        bool is_if = ascii_strnicmp(rest, "if", 2) == 0 &&
                     (rest[2] == '\0' || ascii_isspace(static_cast<unsigned char>(rest[2])));
        // ":if" opens a block, and while one is open a leading ':' is dropped, so ":else" and
        // ":endif" work too. Outside a block other lines keep their colon.
        if (if_state_.open() || is_if) p = rest;
    }
    std::string errtext;
    // Called for skipped lines as well; otherwise the else or endif that ends the skipping would
    // never be seen. A true result with an error text is a faulty block statement and ends the
    // parse.
    if (if_state_.handle(p, errtext, set_, ctx())) {
        if (!errtext.empty()) {
            dprintf(D_CONFIG | D_FAILURE, "Parse_config if error: '%s' line: %s\n", errtext.c_str(), p);
            errmsg_ = errtext;
            return -1;
        }
        dprintf(kConfigVerbose, "config %s:%lld,%lld,%lld line: %s\n", p, static_cast<long long>(if_state_.level),
                static_cast<long long>(if_state_.state), static_cast<long long>(if_state_.had_true), p);
        return 0;
    }
    if (!if_state_.active()) {
        dprintf(kConfigVerbose, "config if(%lld,%lld,%lld) ignoring: %s\n", static_cast<long long>(if_state_.level),
                static_cast<long long>(if_state_.state), static_cast<long long>(if_state_.had_true), p);
        return 0;
    }
    std::string line(p);
    return statement(line);
}

// The handler gets a writable, zero-terminated copy, so the caller's line stays intact for an
// error message.
int SourceParser::call_handler(std::string& line) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    return handler_(user_, src_, set_, text.data(), errmsg_);
}

int SourceParser::submit_line(std::string& line) {
    int rc = call_handler(line);
    // Only -1 is reported here; other results pass through unchanged. A message left by the
    // handler is kept in preference to the general one.
    if (rc == -1) {
        config_report_error(set_, stderr, -1, kind_, "Error \"%s\", Line %d: cannot parse: %s\n", name(), src_.line,
                            line.c_str());
        if (errmsg_.empty()) errmsg_ = "invalid queue statement.";
    }
    return rc;
}

// Splits the line into word, argument, operator and value, then decides by the keyword. "use ROLE
// : Personal" gives word use, argument ROLE, op ':' and value Personal; "X = 1" gives word X, an
// empty argument, op '=' and value 1.
int SourceParser::statement(std::string& line) {
    std::string original = line;
    size_t word_end = line.find_first_of(" \t\r\n=:");
    // A single word has neither operator nor argument. In submit mode the handler decides; in a
    // configuration only a "[section]" style line is let through, without effect.
    if (word_end == std::string::npos) {
        if (submit_mode()) return call_handler(original);
        return line[0] == '[' ? 0 : -1;
    }
    std::string word = line.substr(0, word_end);
    char op = 0;
    std::string argument;
    std::string value;
    bool has_remainder = false;
    if (line[word_end] == '=' || line[word_end] == ':') {
        op = line[word_end];
        value = skip_blanks(line.c_str() + word_end + 1);
    } else {
        size_t r = line.find_first_not_of(" \t\r\n", word_end);
        if (r == std::string::npos) r = line.size();
        // Text between the word and the operator: true for "queue 5", false for "X = 1".
        if (r < line.size() && line[r] != ':' && line[r] != '=' && line[r] != '@') has_remainder = true;
        size_t o = line.find_first_of(":=@", r);
        if (o != std::string::npos) {
            if (line[o] != '@') {
                op = line[o];
                argument = trimmed(line.substr(r, o - r));
                value = skip_blanks(line.c_str() + o + 1);
            } else if (o + 1 < line.size() && line[o + 1] == '=') {
                op = '@';
                argument = trimmed(line.substr(r, o - r));
                value = skip_blanks(line.c_str() + o + 2);
            }
        }
        // A configuration line must have an operator; a submit line without one goes on to the
        // handler.
        if (op == 0 && !submit_mode()) return -1;
    }

    const char* keyword = word.c_str();
    // "@include" and "@use" are the same as the plain keywords; word keeps the '@'.
    if (*keyword == '@') ++keyword;
    // These keywords need the ':'. With '=' they are ordinary macro names, so "error = x" is an
    // assignment.
    if (op == ':') {
        if (ascii_stricmp(keyword, "error") == 0) return error_statement(true, argument, value.c_str());
        if (ascii_stricmp(keyword, "warning") == 0) return error_statement(false, argument, value.c_str());
    }
    bool is_include = op == ':' && ascii_stricmp(keyword, "include") == 0;
    bool is_use = op == ':' && ascii_stricmp(keyword, "use") == 0;
    if (!is_include && !is_use) {
        // Such a line is not an assignment, and the handler gets it as it was read, without
        // expansion.
        if (submit_mode() && has_remainder) return submit_line(original);
        if (!submit_mode() && op == ':') {
            // This name may still be used with ':': at level 2 it gives a warning rather than an
            // error, and below that it turns the colon warnings off for the rest of the source.
            if (ascii_stricmp(word.c_str(), "RunBenchmarks") == 0) {
                if (colon_level_ == 2) {
                    config_report_error(set_, stderr, 0, kind_,
                                        "%s \"%s\", Line %d: obsolete use of ':' for parameter assignment at %s : %s\n",
                                        "Warning", name(), src_.line, word.c_str(), value.c_str());
                } else {
                    colon_level_ = 0;
                }
            } else if (colon_level_ == 1) {
                config_report_error(set_, stderr, 0, kind_,
                                    "%s \"%s\", Line %d: obsolete use of ':' for parameter assignment at %s : %s\n",
                                    "Warning", name(), src_.line, word.c_str(), value.c_str());
            } else if (colon_level_ == 2) {
                config_report_error(set_, stderr, -1, kind_,
                                    "%s \"%s\", Line %d: obsolete use of ':' for parameter assignment at %s : %s\n",
                                    "Error", name(), src_.line, word.c_str(), value.c_str());
                return -1;
            }
            // From here on the line is treated as an ordinary assignment.
            op = '=';
        }
    }

    // The name itself may hold references. name_text points into expanded_word, which must live
    // until the assignment is done.
    MallocText expanded_word(macro_expand(word.c_str(), set_, ctx()));
    if (!expanded_word) return -1;
    const char* name_text = expanded_word.get();

    if (is_use) {
        std::string use_error;
        int rc = apply_use_for_parser(argument.c_str(), value.c_str(), set_, src_, ctx(), depth_ + 1, use_error);
        // Only a negative result is a failure; the detail replaces errmsg_ when there is one.
        if (rc < 0) {
            config_report_error(set_, stderr, rc, kind_, "Error \"%s\", Line %d: at use %s:%s\n", name(), src_.line,
                                argument.c_str(), value.c_str());
            if (!use_error.empty()) errmsg_ = use_error;
            return rc;
        }
        return 0;
    }
    if (is_include) return include_statement(argument, value.c_str());

    if (submit_mode()) {
        // "+Attr = 3" stores 3 under MY.Attr, and "-Attr" stores an empty value under that name
        // whatever follows the '='.
        if (op == '=' && (*name_text == '+' || *name_text == '-')) {
            std::string my_name = std::string("MY.") + (name_text + 1);
            macro_insert(my_name.c_str(), *name_text == '+' ? value.c_str() : "", set_, src_, ctx());
            return 0;
        }
        // "queue = 5" looks like an assignment but is still the handler's, as are lines with ':'
        // or without an operator.
        if (op == ':' || op == 0 || ((op == '=' || op == '@') && ascii_stricmp(name_text, "queue") == 0))
            return submit_line(original);
    }
    return assignment(name_text, op, value.c_str());
}

// Stores a one-line value, or opens a heredoc whose value parse_line stores at the end tag. The
// name must already be expanded.
int SourceParser::assignment(const char* name_text, char op, const char* value) {
    macro_insert_prefetch(name_text, set_);
    if (!param_name_is_valid(name_text)) {
        config_report_error(set_, stderr, -1, kind_, "Error \"%s\", Line %d: Illegal Identifier: <%s>\n", name(),
                            src_.line, name_text);
        return -1;
    }
    // For "X @=end" the value is the tag, "end"; nothing is inserted yet, and the following lines
    // are collected.
    if (op == '@') {
        in_heredoc_ = true;
        heredoc_name_ = name_text;
        heredoc_tag_ = value;
        heredoc_value_.clear();
        heredoc_has_lines_ = false;
        return 0;
    }
    // The option decides whether the value is stored fully expanded or passed only through
    // expand_self_refs with its own name. Either may fail with null, and then nothing is inserted.
    MallocText stored((options_ & CONFIG_PARSE_EXPAND_FULLY) ? macro_expand(value, set_, ctx())
                                                             : expand_self_refs(value, name_text, set_, ctx()));
    if (!stored) return -1;
    macro_insert(name_text, stored.get(), set_, src_, ctx());
    return 0;
}

int SourceParser::error_statement(bool is_error, const std::string& argument, const char* value) {
    int code = 0;
    if (is_error) {
        // Any number becomes a negative result, so that the parse ends: "error 5 : text" returns
        // -5, while a missing or non-numeric code returns -1. A warning returns 0 and the parse
        // goes on.
        code = atoi(argument.c_str());
        if (code > 0) code = -code;
        if (code == 0) code = -1;
    }
    MallocText text(macro_expand(value, set_, ctx()));
    if (!text) return -1;
    config_report_error(set_, stderr, code, kind_, "%s \"%s\", Line %d: %s\n", is_error ? "Error" : "Warning", name(),
                        src_.line, text.get());
    return code;
}

// Takes over fp and closes it on every path. The guard covers the nested parse, which may leave by
// an exception.
int SourceParser::parse_included(FILE* fp, MacroSource& source) {
    FileGuard guard(fp);
    int rc;
    // Stops a source that includes itself, directly or through others, before the recursion runs
    // on without end.
    if (depth_ + 1 < CONFIG_MAX_INCLUDE_DEPTH) {
        if (!submit_mode()) note_config_file_read(source_name(set_, source));
        MacroStreamYourFile included(fp, source);
        rc = parse_config_source(included, depth_ + 1, set_, options_, caller_ctx_, errmsg_, handler_, user_);
    } else {
        errmsg_ = "includes nested too deep";
        rc = -2;
    }
    // The normal path closes the file itself, because a command has to be ended by finish_command
    // to learn its exit code.
    guard.release();
    if (source.is_command) {
        int code = finish_command(fp);
        // A failed command spoils a parse that succeeded, but does not hide an earlier parse
        // error.
        if (code != 0 && rc == 0) {
            errmsg_ = "command terminated with exit code " + std::to_string(code);
            rc = -1;
        }
    } else {
        fclose(fp);
    }
    return rc;
}

// Opens what the include names and parses it in place. With "into", the source's output is first
// copied to a destination file, and that file is parsed.
int SourceParser::include_statement(const std::string& argument, const char* value) {
    IncludeRequest req;
    std::string kw_error;
    if (!parse_include_keywords(argument, req, kw_error)) {
        config_report_error(set_, stderr, -1, kind_,
                            "Error \"%s\", Line %d: unexpected keyword(s) '%s' after include %s\n", name(), src_.line,
                            argument.c_str(), kw_error.c_str());
        return -1;
    }
    MallocText text(macro_expand(value, set_, ctx()));
    if (!text) return -1;
    std::string include_text = text.get();
    std::string errtext;
    MacroSource source{0, 0, 0, 0, -1, -2};
    FILE* fp = nullptr;
    if (req.into) {
        // Tested on the unexpanded word, before anything is opened or run.
        if (!req.destination.empty() && req.destination.back() == '|') {
            config_report_error(set_, stderr, -1, kind_,
                                "Error \"%s\", Line %d, destination for 'include into' may not be a script\n", name(),
                                src_.line);
            return -1;
        }
        MallocText dest(macro_expand(req.destination.c_str(), set_, ctx()));
        if (!dest) return -1;
        std::string destination = trimmed(dest.get());
        if (destination.empty()) {
            config_report_error(set_, stderr, -1, kind_,
                                "Error \"%s\", Line %d, destination for 'include into' expanded to ''\n", name(),
                                src_.line);
            return -1;
        }
        // An existing destination is used as it is, and the source is then neither read nor run;
        // the copy is made only when the destination cannot be opened.
        fp = open_config_source(source, destination.c_str(), false, set_, errtext);
        if (fp == nullptr) {
            bool command = req.command || include_text.find('|') != std::string::npos;
            // The message about the destination is dropped, since its absence is the normal case
            // on a first run.
            errtext.clear();
            if (copy_into(include_text, command, destination, errtext)) {
                // The source is registered under the text of the include statement, not under the
                // destination's name.
                macro_add_source(value, set_, source);
                fp = safe_fopen_existing(destination.c_str(), "r");
                if (fp == nullptr) errtext = "can't open file";
            }
        }
    } else {
        fp = open_config_source(source, include_text.c_str(), req.command, set_, errtext);
    }
    if (fp == nullptr) {
        // With ifexist any failure to open is passed over, a failed command or copy included, not
        // just a missing file.
        if (req.if_exists) return 0;
        config_report_error(set_, stderr, -1, kind_, "Error \"%s\", Line %d, Include Depth %d: %s\n", value, 0,
                            depth_ + 1, errtext.c_str());
        errmsg_.clear();
        return -1;
    }
    int rc = parse_included(fp, source);
    // Nested includes report at every level on the way out, which shows the chain of statements.
    // The text is cleared after its first use, so the outer reports do not repeat it.
    if (rc < 0) {
        config_report_error(set_, stderr, rc, kind_, "Error \"%s\", Line %d, Include Depth %d: %s\n", value,
                            source.line, depth_ + 1, errmsg_.c_str());
        errmsg_.clear();
    }
    // A positive result is passed on without a report and ends the including source as well.
    return rc;
}

}  // namespace

// Entry point for the outermost source and, through parse_included, for every nested one. Returns
// 0 when the whole source was read, otherwise the first result that stopped it; macros inserted
// before that stay in the set.
int parse_config_source(MacroStream& stream, int depth, MacroSet& set, int options, MacroEvalContext* ctx,
                        std::string& errmsg, SubmitLineHandler submit_handler, void* user) {
    SourceParser parser(stream, depth, set, options, ctx, errmsg, submit_handler, user);
    return parser.run();
}
