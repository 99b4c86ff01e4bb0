// Proxy-certificate (GSI) services and two small text helpers that live
// beside them: the transfer-URL test and the splitting of a four-part
// contact text.
//
// This build has no GSI: every proxy operation is a stub that records the
// one fixed error text below and reports failure, so callers behave as
// without GSI (the handshake leaves the method out, delegation over a
// stream fails, a proxy's expiry or default file name cannot be found).
//
// Invariants: the error text is process-wide, empty until a stub runs, and
// never cleared; x509_error_string hands out a text that stays valid for
// the life of the process, whichever thread sets it next.
#ifndef VARKEL_IO_SECURITY_X509_STUBS_H
#define VARKEL_IO_SECURITY_X509_STUBS_H

#include <cstddef>
#include <ctime>

#include "varkel_io/messaging/stream_delegation.h"

// The text every stub records: the one the stream reports without GSI.
inline constexpr const char* kX509UnsupportedText = kStreamDelegationUnsupportedText;

// The stream callbacks of a delegation: read one buffer (malloc'd, the
// caller frees it) or write one; 0 on success.
using X509ReadCallback = StreamDelegation::ReadToken;
using X509WriteCallback = StreamDelegation::WriteToken;

// Records the error text; -1 (GSI cannot be activated).
int x509_activate();
// No default proxy file exists here: null.  Records nothing.
char* x509_proxy_default_filename();
// Records the error text; -1 (the expiry cannot be determined).
time_t x509_proxy_expiry(const char* proxy_file);
// Each records the error text and answers -1; nothing is read or written.
int x509_receive_delegation(const char* destination_file, X509ReadCallback read_callback, void* read_peer,
                            X509WriteCallback write_callback, void* write_peer, void** state);
int x509_receive_delegation_finish(X509ReadCallback read_callback, void* read_peer, void* state);
int x509_send_delegation(const char* source_file, time_t expiration, time_t* result_expiration,
                         X509ReadCallback read_callback, void* read_peer, X509WriteCallback write_callback,
                         void* write_peer);

// The last recorded error text ("" before any).
const char* x509_error_string();
// Replaces the error text (null counts as "").
void set_x509_error_string(const char* text);

// True when the text begins with "http://", "https://", "ftp://" or
// "gsiftp://", compared exactly; false for null.
bool is_transfer_url(const char* text);
// The name submit processing uses for the same test.
inline bool is_grid_transfer_url(const char* text) { return is_transfer_url(text); }

// Splits «host:port/service:subject» into four malloc'd texts (the caller
// frees them).  The first ':' of the host starts the port; a '/' in the
// host or port starts the service; a ':' in the port or service starts the
// subject, which keeps every later ':' and '/'.  A null out pointer drops
// that part; a null text gives four empty parts.
void split_service_contact(const char* text, char** host, char** port, char** service, char** subject);

#endif
