// The alert's texts and the rule that remembers an answer, from socket records alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "menubar/AlertTexts.h"

using namespace tarvelle;
using namespace tarvelle::menubar;
using Option = RememberChoice::Option;

namespace {

// Protocol numbers for the "proto" field; the messages below show 6 as TCP and 17 as UDP.
constexpr std::uint32_t kTcp = 6, kUdp = 17;

// 10.0.0.5:40000 -> 93.184.216.34:port, or the listener / incoming forms.
TarvelleSock sock(std::uint32_t direction, std::uint32_t port, std::optional<std::string> remoteName = {},
                  std::uint32_t proto = kTcp) {
    // The port lands on the remote side only for outgoing records. Every other direction,
    // including unsupported ones such as 9, takes it as the local port, and the other side keeps
    // 40000.
    ValueMap v;
    v["proto"] = proto;
    v["local_addr"] = std::uint32_t(0x0A000005);
    v["remote_addr"] = std::uint32_t(0x5DB8D822);
    v["direction"] = direction;
    v["pid"] = std::uint32_t(4242);
    v["uid"] = std::uint32_t(1000);
    // The messages name the application by the last component of this path, "curl".
    v["proc_path"] = std::string("/usr/bin/curl");
    if (direction == SockDir::kOutgoing) {
        v["local_port"] = std::uint32_t(40000);
        v["remote_port"] = port;
    } else {
        v["local_port"] = port;
        v["remote_port"] = std::uint32_t(40000);
    }
    // With no name the key is left out entirely, and the alert then shows "<Performing Lookup>" as
    // the host.
    if (remoteName) v["remote_name"] = *remoteName;
    return TarvelleSock(v);
}

// Yields null both for a missing list and for a list with more or fewer than one entry, so callers
// can test for a connection with one comparison. dynamic_pointer_cast also gives null if the entry
// is not a TarvelleConn.
std::shared_ptr<TarvelleConn> onlyConnection(const RuleRef& rule) {
    const List* list = rule->connection();
    if (!list || list->size() != 1) return nullptr;
    return std::dynamic_pointer_cast<TarvelleConn>(std::get<CodableRef>(list->front()));
}

}  // namespace

// Port 80 adds "(http)" and port 0 adds no service name. Only outgoing messages show the host
// name, in parentheses after the remote address; listener and incoming messages show the local
// address:port and ignore the name.
TEST(AlertTextsTest, MessageByDirectionHostAndPort) {
    struct Case {
        std::uint32_t direction;
        std::optional<std::string> host;
        std::uint32_t port;
        const char* message;
    } cases[] = {
        {2, std::nullopt, 80, "The application curl is attempting TCP access to 93.184.216.34 on port 80 (http)"},
        {2, "example.com", 80, "The application curl is attempting TCP access to 93.184.216.34 (example.com) on port 80 (http)"},
        {2, std::nullopt, 0, "The application curl is attempting TCP access to 93.184.216.34 on port 0"},
        {2, "example.com", 0, "The application curl is attempting TCP access to 93.184.216.34 (example.com) on port 0"},
        {4, std::nullopt, 80, "The application curl is attempting to create a TCP listener on 10.0.0.5:80 (http)"},
        {4, "example.com", 0, "The application curl is attempting to create a TCP listener on 10.0.0.5:0"},
        {1, std::nullopt, 80, "The application curl is accepting TCP connections on 10.0.0.5:80 (http)"},
        {1, "example.com", 0, "The application curl is accepting TCP connections on 10.0.0.5:0"},
        {9, std::nullopt, 80, "Unsupported direction = 0x00000009"},
        {9, "example.com", 0, "Unsupported direction = 0x00000009"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const TarvelleSock s = sock(c.direction, c.port, c.host);
        EXPECT_EQ(messageText(s), c.message);
        // No account list, default lookup preferences, alert 0 of 1.
        const AlertView v = alertView(s, nullptr, LookupPrefs{}, 0, 1);
        EXPECT_EQ(v.message, c.message);
        // An unsupported direction shows port 0 and no address.
        EXPECT_EQ(v.port, c.direction == 9 ? "0" : std::to_string(c.port));
        // Outgoing shows the remote address, listener and incoming show the local one, and
        // direction 9 shows none.
        EXPECT_EQ(v.address, c.direction == 2 ? "93.184.216.34" : c.direction == 9 ? "" : "10.0.0.5");
        // With default preferences a missing remote_name shows as the lookup placeholder, not an
        // empty string.
        EXPECT_EQ(v.host, c.host ? *c.host : "<Performing Lookup>");
    }
}

// Port 53 maps to "domain". A reverse DNS result in the "<Lookup Failed" form is left out of the
// message, while a real name is shown in parentheses like remote_name.
TEST(AlertTextsTest, UdpAndLookupFailuresInTheMessage) {
    EXPECT_EQ(messageText(sock(2, 53, std::nullopt, kUdp)),
              "The application curl is attempting UDP access to 93.184.216.34 on port 53 (domain)");
    TarvelleSock failed = sock(2, 0);
    failed.setReverseDns("<Lookup Failed-003>");
    EXPECT_EQ(messageText(failed), "The application curl is attempting TCP access to 93.184.216.34 on port 0");
    TarvelleSock resolved = sock(2, 0);
    resolved.setReverseDns("edge.example");
    EXPECT_EQ(messageText(resolved),
              "The application curl is attempting TCP access to 93.184.216.34 (edge.example) on port 0");
}

// Uid 1000 has both names and gives "name (real name/uid)". 1001 has no real name and drops that
// part. 1002 has no account name and gives the bare uid, as do an unknown uid (2000) and a null
// list. A missing uid gives "Unknown".
TEST(AlertTextsTest, OwnerByUserIdAndList) {
    auto users = std::make_shared<AccountMap>();
    (*users)["1000"] = AccountEntry{"ada", "Ada Lovelace", 1000};
    (*users)["1001"] = AccountEntry{"bob", "", 1001};
    (*users)["1002"] = AccountEntry{"", "", 1002};
    const AccountList list = users;
    auto byUid = [](std::optional<std::uint32_t> uid) {
        TarvelleSock s = sock(2, 80);
        // An empty optional removes the "uid" key, which is how the test gets the "Unknown" case.
        s.setObject(uid ? Value{*uid} : std::optional<Value>(), "uid");
        return s;
    };
    EXPECT_EQ(ownerText(byUid(1000), list), "ada (Ada Lovelace/1000)");
    EXPECT_EQ(ownerText(byUid(1001), list), "bob (1001)");  // no real name: no empty part
    EXPECT_EQ(ownerText(byUid(1002), list), "1002");
    EXPECT_EQ(ownerText(byUid(2000), list), "2000");
    EXPECT_EQ(ownerText(byUid(1000), nullptr), "1000");
    EXPECT_EQ(ownerText(byUid(std::nullopt), list), "Unknown");
}

TEST(AlertTextsTest, FallbacksAndPlaceholders) {
    ValueMap v;
    v["direction"] = std::uint32_t(2);
    const TarvelleSock bare(v);
    // Index 1 of 3 displays as "2 of 3", so the index is zero-based and the total is shown as
    // given.
    AlertView view = alertView(bare, nullptr, LookupPrefs{true, true}, 1, 3);
    EXPECT_EQ(view.application, "<unknown>");
    EXPECT_EQ(view.quitTitle, "Remember until <unknown> quits");
    EXPECT_EQ(view.interface, "???");
    EXPECT_EQ(view.owner, "Unknown");
    EXPECT_EQ(view.location, "<Peforming Lookup>");
    EXPECT_EQ(view.host, "<Performing Lookup>");
    EXPECT_EQ(view.count, "2 of 3");
    EXPECT_EQ(view.message, "The application <unknown> is attempting TCP access to 0.0.0.0 on port 0");

    // With both lookup flags false, location and host both show the disabled placeholder instead
    // of the lookup one.
    view = alertView(bare, nullptr, LookupPrefs{false, false}, 0, 1);
    EXPECT_EQ(view.location, "<Disabled in Preferences>");
    EXPECT_EQ(view.host, "<Disabled in Preferences>");

    // A location attached while lookups were off is not shown once they are on:
    // the lookup loop looks it up again.
    TarvelleSock stale = sock(2, 80);
    stale.setLocation("<Disabled in Preferences>");
    EXPECT_EQ(alertView(stale, nullptr, LookupPrefs{true, true}, 0, 1).location, "<Peforming Lookup>");
    // Any other stored location is shown as it is.
    stale.setLocation("Paris, FR");
    EXPECT_EQ(alertView(stale, nullptr, LookupPrefs{true, true}, 0, 1).location, "Paris, FR");
}

// The option picks the opening phrase: until reboot, forever, until curl quits, or "Don't
// remember" for Once. Each false flag turns its part into "any application", "any address" or "any
// port". For outgoing records a host name replaces the address; listener and incoming texts name
// the local address.
TEST(AlertTextsTest, DescriptionNamesTheSideOfTheRule) {
    struct Case {
        std::uint32_t direction;
        RememberChoice choice;
        std::optional<std::string> host;
        const char* text;
    } cases[] = {
        {4, {Option::Reboot, true, true, true}, std::nullopt,
         "Remember until reboot that the application curl may [not] create a listener on 10.0.0.5 on port 8080."},
        {2, {Option::Forever, true, true, true}, "example.com",
         "Remember forever that the application curl may [not] connect to example.com on port 8080."},
        {2, {Option::Quit, true, false, true}, std::nullopt,
         "Remember until curl quits that the application curl may [not] connect to any address on port 8080."},
        {2, {Option::Forever, false, true, false}, std::nullopt,
         "Remember forever that any application may [not] connect to 93.184.216.34 on any port."},
        {1, {Option::Forever, true, true, true}, std::nullopt,
         "Remember forever that the application curl may [not] accept connections on 10.0.0.5 on port 8080."},
        {2, {Option::Once, true, true, true}, std::nullopt,
         "Don't remember that the application curl may [not] connect to 93.184.216.34 on port 8080."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rememberDescription(sock(c.direction, 8080, c.host), c.choice), c.text);
    }
}

// Every remembered rule carries the given action, a user term and the connection list, and goes to
// the front. Only the category and the connection fields vary by case.
TEST(AlertTextsTest, RememberedRuleByOptionPartsAndDirection) {
    struct Case {
        const char* name;
        std::uint32_t direction;
        std::uint32_t proto;
        std::optional<std::string> host;
        RememberChoice choice;
        std::uint32_t category, process;
        bool conn;
        std::uint32_t endpoint, connDirection, protocol;
        std::optional<std::string> addrName;
        std::uint32_t addr;  // begin = end when no name
        std::uint32_t port;  // 0: none named
    } cases[] = {
        {"outgoing to a named host, forever", 2, kTcp, "example.com", {Option::Forever, true, true, true}, 2, 0, true,
         2, 8, 1, "example.com", 0, 80},
        {"outgoing by address, until reboot", 2, kTcp, std::nullopt, {Option::Reboot, true, true, false}, 16, 0, true,
         2, 8, 1, std::nullopt, 0x5DB8D822, 0},
        {"application only until quit", 2, kTcp, std::nullopt, {Option::Quit, true, false, false}, 8, 4242, false, 0,
         0, 0, std::nullopt, 0, 0},
        {"listener", 4, kTcp, std::nullopt, {Option::Forever, true, true, true}, 2, 0, true, 1, 16, 1, std::nullopt,
         0x0A000005, 80},
        {"incoming matches incoming", 1, kTcp, std::nullopt, {Option::Forever, false, false, true}, 2, 0, true, 1, 4,
         1, std::nullopt, 0, 80},
        {"udp follows the record", 2, kUdp, std::nullopt, {Option::Forever, false, false, true}, 2, 0, true, 2, 8, 2,
         std::nullopt, 0, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal text is printed if no rule comes back.
        const RememberedRule r = rememberRuleFor(sock(c.direction, 80, c.host, c.proto), c.choice, RuleAction::kDeny);
        ASSERT_TRUE(r.rule) << r.refusal;
        const TarvelleRule& rule = *r.rule;
        EXPECT_EQ(rule.action(), RuleAction::kDeny);
        EXPECT_EQ(rule.term(), RuleTerm::kUser);
        EXPECT_EQ(rule.listType(), RuleList::kConnection);
        EXPECT_EQ(rule.position(), RulePosition::kFront);
        EXPECT_EQ(rule.category(), c.category);
        // The process entry always exists. It holds pid 4242 only for the until-quit option, which
        // ties the rule to the running process, and 0 otherwise.
        auto process = rule.nestedForKey<TarvelleNumb>("process");
        ASSERT_TRUE(process);
        EXPECT_EQ(process->beg(), c.process);
        const List* appl = rule.application();
        // An application list exists exactly when the choice keeps the application, and it holds
        // the record's path.
        EXPECT_EQ(appl != nullptr, c.choice.appl);
        if (appl) {
            EXPECT_EQ(std::dynamic_pointer_cast<TarvelleAppl>(std::get<CodableRef>(appl->front()))->appl(),
                      "/usr/bin/curl");
        }
        auto conn = onlyConnection(r.rule);
        ASSERT_EQ(conn != nullptr, c.conn);
        // Cases without a connection, such as application-only, have nothing more to check.
        if (!conn) continue;
        EXPECT_EQ(conn->endpoint(), c.endpoint);
        EXPECT_EQ(conn->direction(), c.connDirection);
        EXPECT_EQ(conn->protocol(), c.protocol);
        auto addr = conn->addr();
        // A named host is kept as the address's name instead of a numeric range.
        if (c.addrName) {
            EXPECT_EQ(addr->addr(), c.addrName);
        } else {
            // Without a host name, the address must carry no non-empty name, and a missing address
            // counts as range 0, matching cases that leave the address out.
            EXPECT_FALSE(addr && addr->addr() && !addr->addr()->empty());
            EXPECT_EQ(addr ? addr->beg() : 0u, c.addr);
            EXPECT_EQ(addr ? addr->end() : 0u, c.addr);
        }
        // A missing port counts as 0, which is how cases that do not name the port are checked. A
        // named port is the single range 80 to 80.
        EXPECT_EQ(conn->port() ? conn->port()->beg() : 0u, c.port);
        EXPECT_EQ(conn->port() ? conn->port()->end() : 0u, c.port);
    }
}

// Each of these choices would make a rule that matches more than the alert showed, so none is
// made. A missing path, or the failed-path placeholder, refuses the rule even when the application
// is left out as "any application".
TEST(AlertTextsTest, NoRuleWiderThanTheAlert) {
    TarvelleSock noPath = sock(2, 80);
    noPath.setApplication(std::nullopt);
    TarvelleSock failedPath = sock(2, 80);
    failedPath.setApplication("<Failed to find process path>");
    const RememberChoice all{Option::Forever, true, true, true};
    EXPECT_FALSE(rememberRuleFor(noPath, all, RuleAction::kAllow).rule);
    EXPECT_FALSE(rememberRuleFor(failedPath, all, RuleAction::kAllow).rule);
    // Nor "any application" for a program the alert cannot name.
    EXPECT_FALSE(rememberRuleFor(noPath, {Option::Forever, false, true, true}, RuleAction::kAllow).rule);
    // 0 would match any address or port.
    ValueMap v = sock(4, 0).values();
    // A listener on local address 0 and port 0 can name neither part, so keeping the address or
    // the port is refused.
    v["local_addr"] = std::uint32_t(0);
    const TarvelleSock anyListener(v);
    EXPECT_FALSE(rememberRuleFor(anyListener, {Option::Reboot, true, true, false}, RuleAction::kDeny).rule);
    EXPECT_FALSE(rememberRuleFor(anyListener, {Option::Reboot, true, false, true}, RuleAction::kDeny).rule);
    // A choice that names nothing at all gives no rule, even for a listener whose parts could be
    // named.
    EXPECT_FALSE(rememberRuleFor(sock(4, 8080), {Option::Reboot, false, false, false}, RuleAction::kDeny).rule);
    // An unsupported direction has no side to name...
    EXPECT_FALSE(rememberRuleFor(sock(9, 80), all, RuleAction::kDeny).rule);
    EXPECT_FALSE(rememberRuleFor(sock(9, 80), {Option::Forever, false, false, true}, RuleAction::kDeny).rule);
    // ...but the application alone can still be remembered.
    EXPECT_TRUE(rememberRuleFor(sock(9, 80), {Option::Forever, true, false, false}, RuleAction::kDeny).rule);
    // Once never produces a rule, whatever parts it names.
    EXPECT_FALSE(rememberRuleFor(sock(2, 80), {Option::Once, true, true, true}, RuleAction::kDeny).rule);
}

// What the alert can offer to remember, and the choice that applies: a part
// that cannot be named is left out, and with nothing named nothing is kept.
TEST(AlertTextsTest, OnlyWhatCanBeNamedIsRemembered) {
    // Overwrites the address on the side the alert shows (remote for outgoing, local otherwise)
    // and can drop the path, so each case can make one part unnameable.
    auto with = [](std::uint32_t direction, std::uint32_t port, std::uint32_t addr, std::optional<std::string> host,
                   bool path) {
        ValueMap v = sock(direction, port, host).values();
        v[direction == SockDir::kOutgoing ? "remote_addr" : "local_addr"] = addr;
        if (!path) v.erase("proc_path");
        return TarvelleSock(v);
    };
    const RememberChoice all{Option::Reboot, true, true, true};
    const RememberChoice addrOnly{Option::Forever, false, true, false};
    struct Case {
        const char* what;
        TarvelleSock sock;
        bool appl, addr, port;
        const char* reason;  // a part of it
        RememberChoice choice;
        RememberChoice applied;
    } cases[] = {
        {"everything named", with(2, 80, 0x5DB8D822, {}, true), true, true, true, "", all, all},
        {"listener on 0.0.0.0 port 0", with(4, 0, 0, {}, true), true, false, false, "0.0.0.0 and port 0", all,
         {Option::Reboot, true, false, false}},
        {"listener on 0.0.0.0", with(4, 8080, 0, {}, true), true, false, true, "Address 0.0.0.0", addrOnly,
         {Option::Once, false, false, false}},
        {"port 0", with(2, 0, 0x5DB8D822, {}, true), true, true, false, "Port 0", all,
         {Option::Reboot, true, true, false}},
        {"a host name stands for address 0", with(2, 443, 0, "example.com", true), true, true, true, "", all, all},
        {"no path", with(2, 80, 0x5DB8D822, {}, false), false, false, false, "path is not known", addrOnly,
         {Option::Once, false, false, false}},
        {"unsupported direction", with(9, 80, 0x5DB8D822, {}, true), true, false, false, "address and port", all,
         {Option::Reboot, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reason text is empty exactly when all three parts can be named. Each case checks
        // only that it contains the given fragment; an empty fragment always matches.
        const Rememberable r = rememberable(c.sock);
        EXPECT_EQ(r.appl, c.appl);
        EXPECT_EQ(r.addr, c.addr);
        EXPECT_EQ(r.port, c.port);
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
        EXPECT_EQ(r.reason.empty(), r.all());
        const RememberChoice applied = rememberedChoice(c.choice, r);
        EXPECT_EQ(applied.option, c.applied.option);
        EXPECT_EQ(std::tie(applied.appl, applied.addr, applied.port),
                  std::tie(c.applied.appl, c.applied.addr, c.applied.port));
        // What applies is what the rule names, and the sentence says so.
        const RememberedRule rule = rememberRuleFor(c.sock, applied, RuleAction::kDeny);
        // The applied choice yields a rule exactly when its option is not Once, so no applied
        // choice is ever refused.
        EXPECT_EQ(rule.rule != nullptr, applied.option != Option::Once) << rule.refusal;
        const std::string sentence = rememberDescription(c.sock, applied);
        // The sentence says "any address" or "any port" exactly for the parts the applied choice
        // cleared.
        EXPECT_EQ(sentence.find("any address") != std::string::npos, !applied.addr) << sentence;
        EXPECT_EQ(sentence.find("any port") != std::string::npos, !applied.port) << sentence;
    }
}

// Event 4 expands %action% to "connect", 2 to "disconnect" and 7 to "unknown". %direction% gives a
// lowercase word and %Direction% a capitalized one. %DIRECTION% and unknown keys expand to
// nothing, and "%%" is an empty key that also vanishes. A "%" with no closing partner is kept as
// written, so "%action% at 50% load" only expands the first placeholder.
TEST(AlertTextsTest, RuleActionPlaceholders) {
    const TarvelleSock out = sock(SockDir::kOutgoing, 80);
    const TarvelleSock in = sock(SockDir::kIncoming, 22);
    struct Case {
        const TarvelleSock* sock;
        std::uint32_t event;
        std::string format, expected;
    };
    const std::vector<Case> cases = {
        {&out, 4, "Connection %direction% to %remote_addr%:%remote_port% (%action%)",
         "Connection outgoing to 93.184.216.34:80 (connect)"},
        {&in, 2, "%Direction% %local_addr%:%local_port% from %remote_addr% (%action%)",
         "Incoming 10.0.0.5:22 from 93.184.216.34 (disconnect)"},
        {&out, 7, "%action%/%Direction%", "unknown/Outgoing"},
        {&out, 4, "100%% sure", "100 sure"},
        {&out, 4, "%DIRECTION%%nokey%end", "end"},
        // An unmatched "%" keeps the text before it and the rest as it is.
        {&out, 4, "abc %x", "abc %x"},
        {&out, 4, "%action% at 50% load", "connect at 50% load"},
        {&out, 4, "", ""},
        {&out, 4, "no placeholders", "no placeholders"},
    };
    for (const Case& c : cases) EXPECT_EQ(ruleActionMessage(c.sock, c.event, &c.format), c.expected) << c.format;
    const std::string text = "%action%";
    // A null record or a null format gives an empty string instead of expanding anything.
    EXPECT_EQ(ruleActionMessage(nullptr, 4, &text), "");
    EXPECT_EQ(ruleActionMessage(&out, 4, nullptr), "");
}

TEST(AlertTextsTest, HostLookupResultsAndFailureCodes) {
    std::vector<std::uint32_t> asked;
    // The resolver gets the address in network byte order (htonl). It records each request so the
    // test can count which records reach it.
    const Resolver resolver = [&](std::uint32_t a) -> std::optional<std::string> {
        asked.push_back(a);
        if (a == htonl(0x5DB8D822)) return "remote.example";
        if (a == htonl(0x0A000005)) return "";
        return std::nullopt;
    };
    struct Case {
        TarvelleSock record;
        std::string expected;
    };
    // Outgoing records look up the remote address and incoming or listening ones the local
    // address. An empty name counts as failure 003. Direction 9 fails with 000 without asking the
    // resolver, which is why four records make three requests.
    const std::vector<Case> cases = {
        {sock(SockDir::kOutgoing, 80), "remote.example"},
        // The local side for incoming and listening sockets; an empty name fails.
        {sock(SockDir::kIncoming, 22), "<Lookup Failed-003>"},
        {sock(SockDir::kListener, 22), "<Lookup Failed-003>"},
        {sock(9, 80), "<Lookup Failed-000>"},
    };
    for (const Case& c : cases) EXPECT_EQ(hostLookup(c.record, resolver), c.expected) << c.record.getRemoteAddrReadable();
    EXPECT_EQ(asked.size(), 3u);
    // Empty text gives 000. Text that is not a four-part IPv4 address, such as "::1" or "10.0.0",
    // gives 001 without asking. A parsed address the resolver cannot name gives 003.
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"", "<Lookup Failed-000>"},
        {"::1", "<Lookup Failed-001>"},
        {"10.0.0", "<Lookup Failed-001>"},
        {"10.9.9.9", "<Lookup Failed-003>"},
        {"93.184.216.34", "remote.example"},
    };
    // Only the last two texts reach the resolver, raising the request count from 3 to 5.
    for (const auto& [text, expected] : texts) EXPECT_EQ(hostLookupAddress(text, resolver), expected) << text;
    // Texts that are no address ask nobody.
    EXPECT_EQ(asked.size(), 5u);
}
