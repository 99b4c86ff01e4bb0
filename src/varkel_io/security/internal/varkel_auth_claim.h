// Varkel_Auth_Claim: the CLAIMTOBE method.  The client states a user name
// and the server takes it as it stands; nothing is proved.  Its wrap copies
// the key unchanged, so a key exchanged after it travels in the clear.
//
// Invariants: one exchange of one message each way, never waiting without
// blocking; every failed send, read or end of message is logged with the
// step's protocol-failure number and fails the method; a server that needs
// a domain and has none fails rather than inventing one.
#ifndef VARKEL_IO_SECURITY_VARKEL_AUTH_CLAIM_H
#define VARKEL_IO_SECURITY_VARKEL_AUTH_CLAIM_H

#include <string>

#include "varkel_io/security/varkel_auth_base.h"

class Varkel_Auth_Claim : public Varkel_Auth_Base {
public:
    explicit Varkel_Auth_Claim(ReliSock* sock);
    ~Varkel_Auth_Claim() override;

    int authenticate(const char* remote_host, ErrorStack* errstack, bool non_blocking) override;
    bool isValid() const override { return true; }

private:
    int client_side();
    int server_side();
    // The name to claim, empty when there is none.
    static std::string name_to_claim();
    int fail_at(int step);
};

#endif
