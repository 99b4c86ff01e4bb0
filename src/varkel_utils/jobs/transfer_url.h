// Transfer URLs: splitting «method://server:port/path» and finding a URL's
// scheme.  Parsing is byte-wise and locale-free.
#ifndef VARKEL_UTILS_JOBS_TRANSFER_URL_H
#define VARKEL_UTILS_JOBS_TRANSFER_URL_H

#include <string>

class MyString;

// Outputs are malloc'd (freed by the caller), null when absent; the port is
// -1 when absent.  A text with ":" has the method before the first ":"; a
// following "//" introduces the server (up to the next "/"), which may end
// in ":port"; a non-empty remainder is the path.  «C:\x» gives method "C"
// and path «\x».  Any output pointer may be null.
void parse_transfer_url(const char* text, char** method, char** server, int* port, char** path);
// The same into MyStrings ("" for absent parts).
void parse_transfer_url(const char* text, MyString* method, MyString* server, int* port, MyString* path);

// The ":" ending the scheme when the text is «scheme://» followed by at
// least one character, the scheme being a letter and then letters, digits,
// "+", "-" or "."; else null.
const char* url_scheme_end(const char* text);
MyString url_scheme(const char* text);

// The text with the userinfo ("user:password@") taken out of every URL in
// it: after each "scheme://", the part of the authority (up to "/", "?",
// "#", a blank or a quote) before its last "@" is dropped.  For log lines,
// error texts and records shown to people; the plugin itself gets the URL
// whole.
std::string url_userinfo_removed(const std::string& text);

#endif
