/*
 * Builds the texts and rules behind a connection alert from a TarvelleSock. Most functions share
 * one view of direction: outgoing shows the remote side, incoming and listener show the local
 * side, and anything else shows no side. alertView collects the fields that are displayed.
 * rememberable limits which of application, address and port a remembered answer may name.
 * rememberedChoice narrows a user's choice to those limits, and rememberRuleFor turns the choice
 * into a rule placed at the front. hostLookup and ruleActionMessage produce lookup results and
 * filled-in message templates.
 */
#include "menubar/AlertTexts.h"

#include <arpa/inet.h>

#include "base/Diagnostics.h"
#include "client/Utilities.h"

namespace tarvelle::menubar {

namespace {

// An absent value and an empty string both count as missing.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

// rfind starting at position 0 can only match at the very start, so this is a prefix test.
bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A usable path: present, and no failure text of the path lookup.
bool hasUsablePath(const TarvelleSock& sock) {
    const auto path = sock.getApplication();
    return nonEmpty(path) && !startsWith(*path, AlertText::kFailedPathPrefix);
}

std::string applicationText(const TarvelleSock& sock) {
    const auto path = sock.getApplication();
    return nonEmpty(path) ? *path : AlertText::kUnknownApplication;
}

// A missing direction reads as 0.
std::uint32_t direction(const TarvelleSock& sock) { return sock.getDirection().value_or(0); }

bool localSide(std::uint32_t d) { return d == SockDir::kIncoming || d == SockDir::kListener; }

// Port and address of the side the alert shows: remote for outgoing, local
// for incoming and listeners, nothing for anything else.
std::uint32_t shownPort(const TarvelleSock& sock) {
    const std::uint32_t d = direction(sock);
    if (d == SockDir::kOutgoing) return sock.getRemotePort().value_or(0);
    if (localSide(d)) return sock.getLocalPort().value_or(0);
    return 0;
}

std::string shownAddress(const TarvelleSock& sock) {
    const std::uint32_t d = direction(sock);
    if (d == SockDir::kOutgoing) return sock.getRemoteAddrReadable();
    if (localSide(d)) return sock.getLocalAddrReadable();
    return {};
}

// True for names that are markers of a failed or disabled lookup rather than real host names.
bool isPlaceholderHost(const std::string& name) {
    return startsWith(name, AlertText::kLookupFailedPrefix) || name == AlertText::kDisabled;
}

}  // namespace

// Trailing slashes are removed, but a lone "/" is kept because of size > 1. For example,
// "/usr/bin/curl/" gives "curl". "/" and "" both give an empty last part and so
// kUnknownApplication.
std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    return last.empty() ? AlertText::kUnknownApplication : last;
}

// Port 0 and ports without a service name give an empty string. Otherwise the name is wrapped as "
// (name)" to follow the port number.
std::string servicePart(std::uint32_t port) {
    if (port == 0) return {};
    const auto name = Utilities::portToServiceName(static_cast<int>(port));
    return name ? " (" + *name + ")" : std::string();
}

// Anything that is not UDP, including a missing protocol, is shown as TCP. ruleProtocol below
// follows the same rule.
const char* protocolName(const TarvelleSock& sock) {
    return sock.getProtocol().value_or(0) == IpProto::kUdp ? "UDP" : "TCP";
}

std::uint32_t ruleProtocol(const TarvelleSock& sock) {
    return sock.getProtocol().value_or(0) == IpProto::kUdp ? ConnProtocol::kUdp : ConnProtocol::kTcp;
}

// Falls back step by step. No uid gives kUnknownOwner. No account list, no entry or no name gives
// the bare uid. For example, uid 1 with name "daemon" and real name "System" gives "daemon
// (System/1)".
std::string ownerText(const TarvelleSock& sock, const AccountList& users) {
    const auto uid = sock.getUserId();
    if (!uid) return AlertText::kUnknownOwner;
    const std::string id = std::to_string(*uid);
    if (!users) return id;
    const auto it = users->find(id);
    if (it == users->end()) return id;
    const std::string name = it->second.name.value_or("");
    const std::string realname = it->second.realname.value_or("");
    if (name.empty()) return id;
    // Accounts without a real name are common: no empty part in the text.
    return name + " (" + (realname.empty() ? id : realname + "/" + id) + ")";
}

// The remote name wins over reverse DNS. When neither is known the result is nullopt, and callers
// choose the lookup or disabled text.
std::optional<std::string> knownHost(const TarvelleSock& sock) {
    if (auto remote = sock.getRemoteName(); nonEmpty(remote)) return remote;
    if (auto rdns = sock.getReverseDns(); nonEmpty(rdns)) return rdns;
    return std::nullopt;
}

std::string messageText(const TarvelleSock& sock) {
    const std::string app = lastPathComponent(applicationText(sock));
    const std::uint32_t d = direction(sock);
    const std::uint32_t port = shownPort(sock);
    const std::string address = shownAddress(sock);
    const std::string service = servicePart(port);
    const char* proto = protocolName(sock);
    switch (d) {
        case SockDir::kOutgoing: {
            const auto host = knownHost(sock);
            const std::string hostPart = host && !isPlaceholderHost(*host) ? " (" + *host + ") " : " ";
            return formatText("The application %s is attempting %s access to %s%son port %u%s", app.c_str(), proto,
                              address.c_str(), hostPart.c_str(), port, service.c_str());
        }
        case SockDir::kListener:
            return formatText("The application %s is attempting to create a %s listener on %s:%u%s", app.c_str(),
                              proto, address.c_str(), port, service.c_str());
        case SockDir::kIncoming:
            return formatText("The application %s is accepting %s connections on %s:%u%s", app.c_str(), proto,
                              address.c_str(), port, service.c_str());
    }
    // Reached for any direction the switch does not name; the value is printed as eight hex
    // digits.
    return formatText("Unsupported direction = 0x%08lx", static_cast<unsigned long>(d));
}

// pos is 0-based and total is the number of alerts. For example, pos 0 of 3 shows "1 of 3".
AlertView alertView(const TarvelleSock& sock, const AccountList& users, const LookupPrefs& prefs, int pos, int total) {
    AlertView v;
    v.application = applicationText(sock);
    v.quitTitle = "Remember until " + lastPathComponent(v.application) + " quits";
    const auto intf = sock.getInterface();
    v.interface = nonEmpty(intf) ? *intf : AlertText::kUnknownInterface;

    // A location attached while lookups were off is looked up again by the
    // lookup loop, never here on the main thread.
    const auto location = sock.getLocation();
    // The stored location is shown unless all three hold: geocoding is now on, the socket is
    // outgoing, and the stored value is the disabled marker. In that case the lookup text is shown
    // instead.
    if (location && !(prefs.geocode && direction(sock) == SockDir::kOutgoing && *location == AlertText::kDisabled))
        v.location = *location;
    else
        v.location = prefs.geocode ? AlertText::kLocationLookup : AlertText::kDisabled;

    const auto host = knownHost(sock);
    // Shows the known host name. Otherwise it shows the lookup text when reverse DNS is on, or the
    // disabled marker when it is off.
    v.host = host ? *host : prefs.reverseDns ? AlertText::kHostLookup : AlertText::kDisabled;
    v.owner = ownerText(sock, users);
    v.port = std::to_string(shownPort(sock));
    v.address = shownAddress(sock);
    v.message = messageText(sock);
    v.process = std::to_string(sock.getProcessId().value_or(0));
    v.count = formatText("%d of %d", pos + 1, total);
    return v;
}

// "[not]" stays in the text as written, whatever the action. For example: Forever, application on,
// outgoing to remote name "example.org", port on, remote port 443 gives "Remember forever that the
// application curl may [not] connect to example.org on port 443."
std::string rememberDescription(const TarvelleSock& sock, const RememberChoice& c) {
    using Option = RememberChoice::Option;
    const std::string app = lastPathComponent(applicationText(sock));
    const std::uint32_t d = direction(sock);
    std::string s = c.option == Option::Once ? "Don't remember" : "Remember ";
    switch (c.option) {
        case Option::Forever: s += "forever"; break;
        case Option::Reboot: s += "until reboot"; break;
        case Option::Quit: s += "until " + app + " quits"; break;
        case Option::Once: break;
    }
    s += " that ";
    s += c.appl ? "the application " + app : std::string("any application");
    if (d == SockDir::kListener)
        s += " may [not] create a listener on ";
    else if (d == SockDir::kIncoming)
        s += " may [not] accept connections on ";
    else
        s += " may [not] connect to ";
    if (!c.addr) {
        s += "any address";
    } else if (localSide(d)) {
        // The same side the remembered rule names.
        s += sock.getLocalAddrReadable();
    } else {
        const auto remote = sock.getRemoteName();
        s += nonEmpty(remote) ? *remote : sock.getRemoteAddrReadable();
    }
    s += " on ";
    if (c.port) {
        // Outgoing uses the remote port. Every other direction uses the local port here, while
        // shownPort gives 0 for directions that are neither outgoing, incoming nor listener.
        const std::uint32_t port =
            d == SockDir::kOutgoing ? sock.getRemotePort().value_or(0) : sock.getLocalPort().value_or(0);
        s += formatText("port %lu", static_cast<unsigned long>(port));
    } else {
        s += "any port";
    }
    return s + ".";
}

Rememberable rememberable(const TarvelleSock& sock) {
    Rememberable r;
    // Remembering "any application" for a program the alert cannot name
    // would cover every program.
    if (!hasUsablePath(sock)) {
        r.appl = r.addr = r.port = false;
        r.reason = "The application's path is not known, so this answer cannot be remembered.";
        return r;
    }
    const std::uint32_t d = direction(sock);
    // A direction that is neither outgoing, incoming nor listener shows no side, so only the
    // application can be remembered.
    if (d != SockDir::kOutgoing && !localSide(d)) {
        r.addr = r.port = false;
        r.reason = "This connection's address and port cannot be remembered.";
        return r;
    }
    const auto remoteName = sock.getRemoteName();
    r.addr = shownAddress(sock) != "0.0.0.0" || (d == SockDir::kOutgoing && nonEmpty(remoteName));
    r.port = shownPort(sock) != 0;
    if (!r.addr && !r.port)
        r.reason = "Address 0.0.0.0 and port 0 mean any to the firewall, so they cannot be remembered.";
    else if (!r.addr)
        r.reason = "Address 0.0.0.0 means any address to the firewall, so it cannot be remembered.";
    else if (!r.port)
        r.reason = "Port 0 means any port to the firewall, so it cannot be remembered.";
    return r;
}

RememberChoice rememberedChoice(const RememberChoice& c, const Rememberable& limits) {
    RememberChoice out = c;
    out.appl = c.appl && limits.appl;
    out.addr = c.addr && limits.addr;
    out.port = c.port && limits.port;
    if (!out.appl && !out.addr && !out.port) out.option = RememberChoice::Option::Once;
    return out;
}

RememberedRule rememberRuleFor(const TarvelleSock& sock, const RememberChoice& c, std::uint32_t action) {
    using Option = RememberChoice::Option;
    RememberedRule out;
    if (c.option == Option::Once) {
        out.refusal = "the answer is not remembered";
        return out;
    }
    const std::uint32_t d = direction(sock);
    // A rule may never cover more than the alert showed: an application
    // without a known path, an address or port of a direction the alert
    // cannot show, or one of 0, would match every application or any side.
    const Rememberable limits = rememberable(sock);
    // Refuses rather than narrowing: the choice is turned down if it names nothing or any part the
    // limits forbid. rememberedChoice is the function that narrows a choice first.
    if (!limits.any() || !(c.appl || c.addr || c.port) || (c.appl && !limits.appl) || (c.addr && !limits.addr) || (c.port && !limits.port)) {
        out.refusal = limits.reason;
        return out;
    }
    const bool withConn = c.addr || c.port;

    List connection;
    if (withConn) {
        auto conn = std::make_shared<TarvelleConn>();
        conn->setEnabled(RuleFlag::kOn);
        conn->setProtocol(ruleProtocol(sock));
        std::uint32_t addr = 0, port = 0;
        // Outgoing rules name the remote endpoint. Incoming and listener rules name the local
        // endpoint, keeping the direction they came from.
        if (d == SockDir::kOutgoing) {
            conn->setEndpoint(ConnEndpoint::kRemote);
            conn->setDirection(ConnDirection::kOutgoing);
            addr = sock.getRemoteAddr().value_or(0);
            port = sock.getRemotePort().value_or(0);
        } else {
            conn->setEndpoint(ConnEndpoint::kLocal);
            conn->setDirection(d == SockDir::kListener ? ConnDirection::kListener : ConnDirection::kIncoming);
            addr = sock.getLocalAddr().value_or(0);
            port = sock.getLocalPort().value_or(0);
        }
        if (c.addr) {
            auto a = std::make_shared<TarvelleAddr>();
            const auto remoteName = sock.getRemoteName();
            // For an outgoing socket with a remote name, the entry holds the name. Otherwise it
            // holds a range whose begin and end are the same address.
            if (d == SockDir::kOutgoing && nonEmpty(remoteName)) {
                a->setAddr(*remoteName);
            } else {
                a->setBeg(addr);
                a->setEnd(addr);
            }
            conn->setAddr(std::move(a));
        }
        // A one-port range, for example 443 to 443.
        if (c.port) conn->setPort(std::make_shared<TarvellePort>(port, port));
        connection.push_back(ListItem{CodableRef(std::move(conn))});
    }

    std::uint32_t category = RuleCategory::kMain;
    std::uint32_t process = 0;
    // A Quit rule carries the process id, which ties it to that process. A Reboot rule only
    // changes the category, and process stays 0.
    if (c.option == Option::Quit) {
        category = RuleCategory::kQuit;
        process = sock.getProcessId().value_or(0);
    } else if (c.option == Option::Reboot) {
        category = RuleCategory::kReboot;
    }
    // Dereferencing here is valid because c.appl passed the limits check, and limits.appl needs
    // hasUsablePath, which needs a non-empty path.
    const std::string application = c.appl ? *sock.getApplication() : std::string();
    out.rule = TarvelleRule::build({.term = RuleTerm::kUser,
                                    .type = RuleType::kFilter,
                                    .call = RuleCall::kInfo,
                                    .action = action,
                                    .stats = RuleFlag::kSystemStats,
                                    .position = RulePosition::kFront,
                                    .category = category,
                                    .connection = connection,
                                    .application = application,
                                    .direction = 0,
                                    .proto = 0,
                                    .process = process});
    return out;
}

// A direction that is neither outgoing, incoming nor listener returns the same "-000" text as an
// empty address.
std::string hostLookup(const TarvelleSock& sock, const Resolver& resolve) {
    const std::uint32_t d = sock.getDirection().value_or(0);
    std::string text;
    if (d == SockDir::kOutgoing) text = sock.getRemoteAddrReadable();
    else if (d == SockDir::kIncoming || d == SockDir::kListener) text = sock.getLocalAddrReadable();
    else return "<Lookup Failed-000>";
    return hostLookupAddress(text, resolve);
}

// The codes tell apart: empty text (000), text that is not an IPv4 address (001, inet_pton returns
// 0), a conversion error (002, negative return) and no name or an empty name from resolve (003).
// resolve gets the address in network byte order.
std::string hostLookupAddress(const std::string& text, const Resolver& resolve) {
    if (text.empty()) return "<Lookup Failed-000>";
    in_addr addr{};
    const int converted = ::inet_pton(AF_INET, text.c_str(), &addr);
    if (converted == 0) return "<Lookup Failed-001>";
    if (converted < 0) return "<Lookup Failed-002>";
    const std::optional<std::string> name = resolve(addr.s_addr);
    if (!name || name->empty()) return "<Lookup Failed-003>";
    return *name;
}

std::string ruleActionMessage(const TarvelleSock* sock, std::uint32_t event, const std::string* format) {
    if (!sock || !format) return {};
    const bool incoming = sock->getDirection().value_or(0) == SockDir::kIncoming;
    auto value = [&](const std::string& key) -> std::string {
        if (key == "direction") return incoming ? "incoming" : "outgoing";
        if (key == "Direction") return incoming ? "Incoming" : "Outgoing";
        if (key == "local_addr") return sock->getLocalAddrReadable();
        if (key == "local_port") return std::to_string(sock->getLocalPort().value_or(0));
        if (key == "remote_addr") return sock->getRemoteAddrReadable();
        if (key == "remote_port") return std::to_string(sock->getRemotePort().value_or(0));
        if (key == "action")
            return event == EventKind::kConnect ? "connect" : event == EventKind::kDetach ? "disconnect" : "unknown";
        return {};
    };
    const std::string& text = *format;
    std::string out;
    out.reserve(200);
    std::size_t s = 0;
    while (s < text.size()) {
        const std::size_t open = text.find('%', s);
        const std::size_t close = open == std::string::npos ? open : text.find('%', open + 1);
        // No placeholder left, or an unmatched "%": the rest as it stands, so
        // a stray "%" loses no text.
        if (close == std::string::npos) {
            out.append(text, s);
            break;
        }
        out.append(text, s, open - s);
        out += value(text.substr(open + 1, close - open - 1));
        s = close + 1;
    }
    return out;
}

}  // namespace tarvelle::menubar
