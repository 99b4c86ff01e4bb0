// The daemon side of the credential commands: STORE_CRED (add, delete or
// query a user's password in this machine's store), STORE_POOL_CRED (set or
// clear the pool password of a domain) and PEMROD_GET_PASSWD (hand a stored
// password to an authorised requester).  They are command handlers for the
// framework's table (CommandHandler); no deliverable registers them.
//
// Invariants: a request is answered only over a TCP stream authenticated by
// a method that proves identity (neither claim-to-be nor anonymous) with
// encryption on, so no password crosses the network in the clear;
// otherwise nothing is answered.  Who may act:
// - STORE_CRED: the user itself (the whole user@domain, ignoring case), or
//   a requester matching CRED_SUPER_USERS;
// - STORE_POOL_CRED: a requester matching CRED_SUPER_USERS, or the daemon
//   identity (the pool identity of this UID_DOMAIN, or this process's own
//   account);
// - PEMROD_GET_PASSWD: the user itself, a CRED_SUPER_USERS requester or the
//   daemon identity.
// CRED_SUPER_USERS patterns (blanks and commas between them) hold at most
// one "*" and compare ignoring case; a pattern with "@" is held against the
// requester's user@domain, one without against the name alone.
#ifndef VARKEL_DAEMON_CORE_STORE_CRED_HANDLERS_H
#define VARKEL_DAEMON_CORE_STORE_CRED_HANDLERS_H

class Service;
class Stream;

int store_cred_handler(Service* service, int command, Stream* s);
int store_pool_cred_handler(Service* service, int command, Stream* s);
int get_passwd_handler(Service* service, int command, Stream* s);

// Whether the requester (user@domain) matches CRED_SUPER_USERS.
bool credential_super_user(const char* requester);
// Whether the requester (user@domain) is the daemon identity.
bool credential_daemon_identity(const char* requester);

#endif
