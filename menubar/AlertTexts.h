// What the authorisation alert says about one held connection, and the rule
// that remembers an answer to it. Pure functions of the socket record, so the
// window, the answers and the tests share one source of every text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/UserGroupLists.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"

namespace tarvelle::menubar {

// Socket direction codes as the records carry them.
namespace SockDir = ::tarvelle::SockDirection;

// The texts of the alert that are placeholders until a lookup replaces them.
namespace AlertText {
inline constexpr const char* kUnknownApplication = "<unknown>";
inline constexpr const char* kUnknownInterface = "???";
inline constexpr const char* kUnknownOwner = "Unknown";
inline constexpr const char* kLocationLookup = "<Peforming Lookup>";
inline constexpr const char* kHostLookup = "<Performing Lookup>";
inline constexpr const char* kDisabled = "<Disabled in Preferences>";
inline constexpr const char* kLookupFailedPrefix = "<Lookup Failed";
inline constexpr const char* kFailedPathPrefix = "<Failed";
}  // namespace AlertText

// Everything the alert window shows for one request.
struct AlertView {
    std::string count;        // "2 of 3"
    std::string quitTitle;    // "Remember until X quits"
    std::string message;
    std::string application;  // the full path, or "<unknown>"
    std::string process;
    std::string port;
    std::string address;
    std::string interface;
    std::string owner;
    std::string host;
    std::string location;
};

struct LookupPrefs {
    bool geocode = true;     // "geocodeAddrForAuthTrans"
    bool reverseDns = true;  // "reverseDnsForAuthTrans"
};

// The last path component ("/usr/bin/curl" -> "curl"); "<unknown>" for an empty text.
std::string lastPathComponent(const std::string& path);
// " (name)" with the port's service name, "" for port 0 or no service.
std::string servicePart(std::uint32_t port);
// "TCP" or "UDP" by the record's IP protocol number.
const char* protocolName(const TarvelleSock& sock);
// The rule protocol code that matches the record's protocol.
std::uint32_t ruleProtocol(const TarvelleSock& sock);

// Owner: "name (realname/uid)", the uid alone when the list lacks it, "Unknown" without uid.
std::string ownerText(const TarvelleSock& sock, const AccountList& users);
// Host name known for the record (remote name, else reverse-DNS name), or none.
std::optional<std::string> knownHost(const TarvelleSock& sock);
// The message line, with the host part when a usable host name is known.
std::string messageText(const TarvelleSock& sock);
// The whole alert for the request at position pos (0-based) of total.
AlertView alertView(const TarvelleSock& sock, const AccountList& users, const LookupPrefs& prefs, int pos, int total);

// The remember controls of the alert.
struct RememberChoice {
    enum class Option { Forever, Quit, Reboot, Once };
    Option option = Option::Once;
    bool appl = false;
    bool addr = false;
    bool port = false;
};

// The sentence under the remember controls.
std::string rememberDescription(const TarvelleSock& sock, const RememberChoice& choice);

// What of a request a remembered rule can name as the alert shows it. To the
// firewall an address or port of 0 means any, and a rule without a known
// path names no application; reason says so, empty when all can be named.
struct Rememberable {
    bool appl = true;
    bool addr = true;
    bool port = true;
    std::string reason;
    bool any() const { return appl || addr || port; }
    bool all() const { return appl && addr && port; }
};
Rememberable rememberable(const TarvelleSock& sock);
// The choice as it applies to the request: the parts it cannot name are
// left out, and once nothing is named nothing is remembered.
RememberChoice rememberedChoice(const RememberChoice& choice, const Rememberable& limits);

// The rule that remembers an answer (action 2 allow or 4 deny), or none with
// the reason when the rule would cover more than the alert showed.
struct RememberedRule {
    RuleRef rule;
    std::string refusal;
};
RememberedRule rememberRuleFor(const TarvelleSock& sock, const RememberChoice& choice, std::uint32_t action);

// The host-name result for a record: the resolver's name for the address of
// the side the alert shows, or a "<Lookup Failed-00N>" text.
using Resolver = std::function<std::optional<std::string>(std::uint32_t addressNetworkOrder)>;
std::string hostLookup(const TarvelleSock& sock, const Resolver& resolve);
// The same for an address text ("" or not dotted IPv4 fails without asking).
std::string hostLookupAddress(const std::string& text, const Resolver& resolve);

// A rule's notification text with its %key% placeholders filled from the
// connection (event: 4 connect, 2 disconnect). Unknown and empty keys vanish;
// from an unmatched "%" on, the text stays as it is.
std::string ruleActionMessage(const TarvelleSock* sock, std::uint32_t event, const std::string* format);

}  // namespace tarvelle::menubar
