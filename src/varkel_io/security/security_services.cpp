// The security library's services for the layers below it; see
// security_services.h.
#include "varkel_io/security/security_services.h"

#include <mutex>

#include "varkel_io/security/key_cache_entry.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_io/security/stream_security.h"
#include "varkel_io/security/varkel_auth_kerberos.h"
#include "varkel_io/security/internal/varkel_auth_passwd.h"
#include "varkel_io/security/varkel_auth_ssl.h"
#include "varkel_io/security/varkel_auth_sspi.h"

namespace {

void install_once() {
    install_stream_security();
    // NTSSPI lives in this library but reaches the handshake as a provider,
    // as the methods of other libraries do.
    register_ntsspi_method();
    register_ssl_method();
    register_kerberos_method();
    register_password_method();
    install_local_credential_store();
    install_key_cache_entry_services();
}

}  // namespace

void install_security_services() {
    static std::once_flag once;
    std::call_once(once, install_once);
}
