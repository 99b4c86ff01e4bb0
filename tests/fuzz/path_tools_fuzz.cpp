// Fuzzes the readers of names and rules that come from jobs, peers and
// configuration: file-name remapping rules, transfer URLs, concurrency
// limits, URL schemes, option arguments, path pieces, «domain\name» texts,
// «user@domain» comparison and regular expressions.  None may crash, hang
// or read past its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "varkel_utils/identity/domain_tools.h"
#include "varkel_utils/strings/ext_array.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/option_matching.h"
#include "varkel_utils/files/path_names.h"
#include "varkel_utils/strings/regex.h"
#include "varkel_utils/files/remap_file_name.h"
#include "varkel_utils/jobs/submit_value_checks.h"
#include "varkel_utils/jobs/transfer_url.h"
#include "varkel_utils/identity/uids.h"

// Cuts the input at its first 0x01 byte into two texts and passes them to one reader after
// another. Without that byte the whole input is the first text and the second is empty. Results
// are dropped, so a run fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string::size_type split = text.find('\x01');
    std::string first = text.substr(0, split);
    std::string second = split == std::string::npos ? "" : text.substr(split + 1);

    MyString out;
    remap_file_name(first.c_str(), second.c_str(), out);

    // Null to begin with, so the frees below do nothing for a part the parser leaves unset.
    char *method = nullptr, *server = nullptr, *path = nullptr;
    int port = 0;
    parse_transfer_url(first.c_str(), &method, &server, &port, &path);
    free(method);
    free(server);
    free(path);
    url_scheme(first.c_str());

    // A writable, terminated copy: a parser that cuts its text in place cannot change first, which
    // later calls reuse.
    std::vector<char> limit(first.begin(), first.end());
    limit.push_back('\0');
    double weight = 0;
    parse_concurrency_limit(limit.data(), &weight);

    const char* value = nullptr;
    // The length picks a number from -1 to 3. The cast comes before the subtraction, so size 10
    // gives -1 instead of wrapping as unsigned.
    dash_option_matches_with_value(first.c_str(), second.c_str(), &value, static_cast<int>(size % 5) - 1);
    either_is_prefix(first.c_str(), second.c_str());

    path_basename(first.c_str());
    path_extension_ptr(first.c_str());
    free(path_dirname_dup(first.c_str()));
    path_is_absolute(first.c_str());
    MyString dir, file;
    split_path_at_backslash(first.c_str(), dir, file);
    std::vector<char> account(first.begin(), first.end());
    account.push_back('\0');
    char *domain = nullptr, *name = nullptr;
    split_domain_name(account.data(), &domain, &name);

    // The low five bits of the length vary the last argument from 0 to 31; size 37 gives 5.
    same_user_and_domain(first.c_str(), second.c_str(), static_cast<int>(size & 0x1f));

    Regex re;
    const char* err = nullptr;
    int offset = 0;
    // Arbitrary text is often no valid pattern, so matching runs only after a successful compile.
    if (re.compilePattern(MyString(first), &err, &offset, 0)) {
        ExtArray<MyString> groups(2);
        re.matchCapture(MyString(second), &groups);
    }
    return 0;
}
