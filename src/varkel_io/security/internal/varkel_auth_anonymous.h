// Varkel_Auth_Anonymous: the ANONYMOUS method.  The server gives the peer a
// fixed anonymous identity after one message to the client.  Built as a
// claim-to-be method, it carries that method's bit and plain-copy wrap.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_ANONYMOUS_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_ANONYMOUS_H

#include "varkel_io/security/internal/varkel_auth_claim.h"

class Varkel_Auth_Anonymous : public Varkel_Auth_Claim {
public:
    static constexpr const char* kAnonymousUser = "VARKEL_ANONYMOUS_USER";

    explicit Varkel_Auth_Anonymous(ReliSock* sock);
    ~Varkel_Auth_Anonymous() override;

    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
};

#endif
