// Notification mail; see email.h.
#include "varkel_utils/process/email.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "varkel_utils/config/param_info.h"
#include "varkel_utils/daemon/my_popen.h"
#include "platform/ascii_text.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/identity/local_hostname.h"
#include "varkel_utils/strings/string_list.h"
#include "varkel_utils/identity/uids.h"

// Starts the configured mail program as a child process and hands its standard input back as a
// stream for the caller to write the body into. email_admin_open and email_developers_open only
// choose the address list; both go through email_open, which collects settings, filters
// recipients, launches the program and writes the opening lines. SENDMAIL is preferred and gets
// its headers through the stream, while MAIL gets subject and recipients as arguments. Each stream
// obtained must end in email_close, which adds the closing text and waits for the child.
const char* const kVarkelDevelopersAddress = "varkel-developers@varkel.example.org";
const char* const kVarkelHomePage = "https://varkel.example.org/";

namespace {

// A configuration text owned here.
struct Setting {
    // Owns the text and frees it on scope exit, so the early returns in email_open need no cleanup
    // for these values. Copying is deleted because two owners would free the same pointer. The
    // value stays null when the lookup gives none, which callers test.
    explicit Setting(const char* name) : value(param_get_string(name)) {}
    ~Setting() { std::free(value); }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    char* value;
};

// Header values carry no control bytes and no bytes above 127.
void write_header_value(FILE* out, const char* text) {
    // A line break inside a value would end the header line and let the rest pass as a new header,
    // so "a\nb" goes out as "a b". Each byte is replaced singly: a two-byte UTF-8 letter becomes
    // two blanks.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        std::fputc((*p < 32 || *p >= 128) ? ' ' : *p, out);
}

}  // namespace

FILE* email_open(const char* addresses, const char* subject) {
    std::string final_subject = "[Varkel] ";
    if (subject != nullptr) final_subject += subject;

    Setting from("MAIL_FROM");
    Setting smtp("SMTP_SERVER");
    // Required whichever program is used, although only the MAIL command line below passes the
    // value on.
    if (smtp.value == nullptr) {
        dprintf(D_FULLDEBUG, "Trying to email, but SMTP_SERVER not specified in config file\n");
        return nullptr;
    }
    Setting admin("VARKEL_ADMIN");
    // Only a null pointer falls back to the administrator. An empty text is kept as given and ends
    // at the empty-list exit below.
    const char* list_text = addresses ? addresses : admin.value;
    if (list_text == nullptr) {
        dprintf(D_FULLDEBUG, "Trying to email, but VARKEL_ADMIN not specified in config file\n");
        return nullptr;
    }
    StringList split(list_text, " ,");
    std::vector<std::string> to;
    split.rewind();
    while (const char* a = split.next()) {
        // Only the offending entry is dropped and the others still get the mail. If every entry is
        // refused, the list ends up empty and no program is started.
        if (*a == '-') {
            dprintf(D_ALWAYS, "Refusing mail address that begins with '-': %s\n", a);
            continue;
        }
        to.push_back(a);
    }
    if (to.empty()) {
        dprintf(D_FULLDEBUG, "Trying to email, but address list is empty\n");
        return nullptr;
    }
    char* sendmail = param_resolve_program("SENDMAIL");
    Setting mail("MAIL");
    if (sendmail == nullptr && mail.value == nullptr) {
        dprintf(D_FULLDEBUG, "Trying to email, but MAIL and SENDMAIL not specified in config file\n");
        return nullptr;
    }

    // Holds borrowed pointers into final_subject, to and the settings, so none of those may change
    // or go away before my_popen has run.
    std::vector<const char*> argv;
    const char* program = sendmail ? sendmail : mail.value;
    if (sendmail != nullptr) {
        // With -t sendmail takes the recipients from the header lines written below, and -i keeps
        // a body line holding a single dot from ending the message.
        argv = {sendmail, "-t", "-i"};
    } else {
        argv = {mail.value, "-s", final_subject.c_str()};
        if (from.value != nullptr) {
            argv.push_back("-f");
            argv.push_back(from.value);
        }
        argv.push_back("-relay");
        argv.push_back(smtp.value);
        for (const std::string& a : to) argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);

    // Identity and file mask belong to the process and are inherited by the child. Both are put
    // back before the result is tested, so the failure path restores them too.
    priv_state old = set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    mode_t old_mask = ::umask(022);
    // The service identity was taken above; there is nothing left to drop.
    FILE* mailer = my_popen(argv.data(), "wt", 0, nullptr, false, nullptr);
    ::umask(old_mask);
    set_priv(old, __FILE__, __LINE__, 1);
    if (mailer == nullptr) {
        dprintf(D_ALWAYS, "Failed to access email program \"%s\"\n", mail.value ? mail.value : "(null)");
        dprintf(D_ALWAYS, "Failed to launch mailer process: %s\n", program);
        std::free(sendmail);
        return nullptr;
    }
    if (sendmail != nullptr) {
        if (from.value != nullptr) {
            std::fputs("From: ", mailer);
            write_header_value(mailer, from.value);
            std::fputs("\n", mailer);
        }
        std::fputs("Subject: ", mailer);
        write_header_value(mailer, final_subject.c_str());
        std::fputs("\n", mailer);
        std::fputs("To: ", mailer);
        for (size_t i = 0; i < to.size(); ++i) {
            if (i > 0) std::fputs(", ", mailer);
            write_header_value(mailer, to[i].c_str());
        }
        // The first newline ends the To line; the second makes the empty line that separates
        // headers from body. Anything written later is body text.
        std::fputs("\n\n", mailer);
    }
    std::fprintf(mailer, "This is an automated email from the Varkel system\non machine \"%s\".  Do not reply.\n\n",
                 local_full_hostname().c_str());
    std::free(sendmail);
    return mailer;
}

FILE* email_admin_open(const char* subject) { return email_open(nullptr, subject); }

FILE* email_developers_open(const char* subject) {
    Setting developers("VARKEL_DEVELOPERS");
    const char* address = developers.value ? developers.value : kVarkelDevelopersAddress;
    // The word NONE, in any letter case, switches this mail off. The null answer is the same as
    // for a failed open, so callers need one test only.
    if (ascii_stricmp(address, "NONE") == 0) return nullptr;
    return email_open(address, subject);
}

void email_close(FILE* mailer) {
    // Accepting null lets a caller pass on the result of a failed open unchecked.
    if (mailer == nullptr) return;
    priv_state old = set_priv(PRIV_VARKEL, __FILE__, __LINE__, 1);
    Setting signature("EMAIL_SIGNATURE");
    // A configured signature replaces the whole default block, including the contact and home page
    // lines.
    if (signature.value != nullptr) {
        std::fprintf(mailer, "\n\n%s\n", signature.value);
    } else {
        std::fputs("\n\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=\n", mailer);
        std::fputs("Questions about this message or Varkel in general?\n", mailer);
        Setting support("VARKEL_SUPPORT_EMAIL");
        Setting admin("VARKEL_ADMIN");
        const char* contact = support.value ? support.value : admin.value;
        if (contact != nullptr) std::fprintf(mailer, "Email address of the local Varkel administrator: %s\n", contact);
        std::fprintf(mailer, "The Official Varkel Homepage is %s\n", kVarkelHomePage);
    }
    std::fflush(mailer);
    mode_t old_mask = ::umask(022);
    my_pclose_wait(mailer);
    ::umask(old_mask);
    set_priv(old, __FILE__, __LINE__, 1);
}
