// Notification mail to the pool's administrator: a stream into the mail
// program's standard input, opened with the header and the opening lines,
// and finished with the signature.
//
// The mail program is started from an argument vector (never a shell), and
// an address beginning with "-" is refused, since the program would read
// it as an option.  Every missing setting makes email_open answer null
// after a line in the debug log: no mail is sent then.
#ifndef VARKEL_UTILS_PROCESS_EMAIL_H
#define VARKEL_UTILS_PROCESS_EMAIL_H

#include <cstdio>

// addresses: separated by commas and blanks; null means VARKEL_ADMIN.
FILE* email_open(const char* addresses, const char* subject);
FILE* email_admin_open(const char* subject);
FILE* email_developers_open(const char* subject);
// Writes the signature, closes the stream and waits for the mail program.
void email_close(FILE* mailer);

// The product's developers' address and home page, used when the
// configuration names none.
extern const char* const kVarkelDevelopersAddress;
extern const char* const kVarkelHomePage;

#endif
