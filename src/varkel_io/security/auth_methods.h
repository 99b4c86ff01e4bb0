// The authentication methods, one row each: the name on the wire of the
// method lists, the bit of the handshake, the label of the log's exclusion
// line, who makes the method object, what decides whether it can start in
// this process, and what the answering side does once it has picked it.
// The bit enumeration (AuthMethodBits), the name table of SecMan and the
// handshake's cases are all built from this list; a new method is a row.
//
// Invariants: every bit is a single bit, each appears once (checked where
// the enumeration is built), and a name is unique without regard to case.
#ifndef VARKEL_IO_SECURITY_AUTH_METHODS_H
#define VARKEL_IO_SECURITY_AUTH_METHODS_H

// Who makes the method object: a class of this library (kClaim,
// kAnonymous), the provider another library installed for the bit
// (kProvider), or nobody here (kNone: the method is never run).
enum class AuthMethodMaker { kClaim, kAnonymous, kProvider, kNone };

// Whether the method can start in this process: always; as its provider
// says (no provider: no); when the certificate library activates; never.
enum class AuthMethodStart { kAlways, kProvider, kCertificates, kNever };

// The answering side's part: keep the pick; screen the client's offer
// before picking by whether the method can accept here; on a pick that
// cannot start, drop it from the offer and pick again; on a pick that
// cannot start, answer no method; answer no method whenever it is picked.
enum class AuthMethodAnswer { kKeep, kScreenOffer, kRepick, kDeclineUnlessStartable, kDecline };

// X(NAME, bit, exclusion label, maker, start, answer)
#define VARKEL_AUTH_METHODS(X)                                                 \
    X(CLAIMTOBE, 2, "CLAIMTOBE", kClaim, kAlways, kKeep)                       \
    X(FS, 4, "FS", kNone, kAlways, kKeep)                                      \
    X(FS_REMOTE, 8, "FS_REMOTE", kNone, kAlways, kKeep)                        \
    X(NTSSPI, 16, "NTSSPI", kProvider, kProvider, kScreenOffer)                \
    X(GSI, 32, "GSI", kNone, kCertificates, kRepick)                           \
    X(KERBEROS, 64, "KERBEROS", kProvider, kProvider, kDeclineUnlessStartable) \
    X(ANONYMOUS, 128, "ANONYMOUS", kAnonymous, kAlways, kKeep)                 \
    X(SSL, 256, "SSL", kProvider, kProvider, kDeclineUnlessStartable)          \
    X(PASSWORD, 512, "PASSWORD", kProvider, kAlways, kKeep)                    \
    X(MUNGE, 1024, "Munge", kNone, kNever, kDecline)

// One method's row, as the handshake and SecMan read it.
struct AuthMethodRow {
    int bit;
    const char* name;
    const char* exclusion_label;
    AuthMethodMaker maker;
    AuthMethodStart start;
    AuthMethodAnswer answer;
};

#define VARKEL_AUTH_METHOD_ROW(name, bit, label, maker, start, answer) \
    {bit, #name, label, AuthMethodMaker::maker, AuthMethodStart::start, AuthMethodAnswer::answer},
inline constexpr AuthMethodRow kAuthMethods[] = {VARKEL_AUTH_METHODS(VARKEL_AUTH_METHOD_ROW)};
#undef VARKEL_AUTH_METHOD_ROW

// The row of a bit; null for a bit no method has.
constexpr const AuthMethodRow* auth_method_row(int bit) {
    for (const AuthMethodRow& row : kAuthMethods) {
        if (row.bit == bit) return &row;
    }
    return nullptr;
}

constexpr bool auth_method_bits_are_distinct_single_bits() {
    int seen = 0;
    for (const AuthMethodRow& row : kAuthMethods) {
        if (row.bit <= 0 || (row.bit & (row.bit - 1)) != 0 || (seen & row.bit) != 0) return false;
        seen |= row.bit;
    }
    return true;
}
static_assert(auth_method_bits_are_distinct_single_bits(), "each method needs a bit of its own");

#endif
