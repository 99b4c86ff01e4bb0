// Sinful: a daemon's contact string, parsed.  It keeps the canonical text
// "<host:port?params>" and the version-1 text (a brace list of route
// records) in step with its parts: every setter regenerates both.
//
// Invariants: after construction from valid text, and after every setter,
// asText is canonical (parameters in unsigned byte order, escaped); the
// address list and the "addrs" parameter agree when changed through
// appendAddress/clearAddresses; an invalid contact has "{}" as its
// version-1 text.
#ifndef VARKEL_UTILS_MESSAGING_SINFUL_H
#define VARKEL_UTILS_MESSAGING_SINFUL_H

#include <string>
#include <vector>

#include "varkel_io/messaging/contact_text.h"
#include "varkel_utils/net/sockaddr.h"

class Sinful {
public:
    explicit Sinful(const char* text = nullptr);
    // A copy duplicates every text, the parameters and the address list.
    Sinful(const Sinful& other) = default;
    Sinful& operator=(const Sinful& other) = default;
    // A move takes them over and leaves the source with empty texts, no
    // parameters and no addresses (and not valid).
    Sinful(Sinful&& other) noexcept;
    Sinful& operator=(Sinful&& other) noexcept;

    bool valid() const { return valid_; }
    const char* asText() const { return contact_.empty() ? nullptr : contact_.c_str(); }
    const char* asV1Text() const { return v1_.empty() ? nullptr : v1_.c_str(); }
    void regenerate();

    const char* hostText() const { return host_.empty() ? nullptr : host_.c_str(); }
    const char* portText() const { return port_.empty() ? nullptr : port_.c_str(); }
    int portNumber() const;
    void setHostText(const char* host);
    void setPortText(const char* port);
    void setPortText(int port);
    // Both at once: the texts are made again once, not twice.
    void setHostAndPort(const char* host, int port);

    const char* getParam(const char* key) const;
    void setParam(const char* key, const char* value);
    void clearParameters();

    const char* getBRXContact() const { return getParam("BRXID"); }
    void setBrokerContact(const char* value) { setParam("BRXID", value); }
    const char* privateAddress() const { return getParam("PrivAddr"); }
    void setPrivateAddress(const char* value) { setParam("PrivAddr", value); }
    const char* privateNetwork() const { return getParam("PrivNet"); }
    void setPrivateNetwork(const char* value) { setParam("PrivNet", value); }
    const char* aliasText() const { return getParam("alias"); }
    void setAliasText(const char* value) { setParam("alias", value); }
    const char* getSharedPortID() const { return getParam("sock"); }
    void setSharedPortName(const char* value) { setParam("sock", value); }
    bool udpDisabled() const { return getParam("noUDP") != nullptr; }
    void setUdpDisabled(bool disabled) { setParam("noUDP", disabled ? "" : nullptr); }

    bool hasAddrs() const { return !addrs_.empty(); }
    // A new list the caller owns.
    std::vector<varkel_sockaddr>* copyAddrs() const { return new std::vector<varkel_sockaddr>(addrs_); }
    void appendAddress(const varkel_sockaddr& address);
    void clearAddresses();

    std::string brokerAddressText() const;
    // A new route the caller owns; null when the contact has no numeric
    // host and port.
    SourceRoute* simpleRoute(const char* network) const;
    bool refersToThisProcess(const Sinful& other) const;

private:
    void parseContactText();
    void parseV1Text();
    void regenerateContactText();
    void regenerateV1Text();
    void setParamQuietly(const char* key, const char* value);
    bool canonicalTextReadsBack() const;

    std::string v1_;
    std::string contact_;
    bool valid_ = false;
    // The two texts were made from the fields as they are (nothing changed
    // quietly since).
    bool texts_current_ = false;
    std::string host_;
    std::string port_;
    ContactParams params_;
    std::vector<varkel_sockaddr> addrs_;
};

// "address#id" split at the first '#'; a contact without one is logged
// (naming the connection target) and refused.
bool split_brx_contact(const char* contact, std::string& address, std::string& id, const char* connecting_to);
bool parse_brx_id(uint32_t& id, const char* text);
std::string brx_contact_text(const char* address, uint32_t id);

#endif
