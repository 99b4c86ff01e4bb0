// The text a log line or an error shows for a name or an address that may
// be missing.
#ifndef VARKEL_DAEMON_CLIENT_NULL_TEXT_H
#define VARKEL_DAEMON_CLIENT_NULL_TEXT_H

inline const char* or_null(const char* text) { return text ? text : "NULL"; }

#endif
