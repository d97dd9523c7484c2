// The table's matcher (flat rule forms and the application index) against the
// plain walk over the records, which is the reference for what covers what.
#include <filesystem>
#include <gtest/gtest.h>

#include <random>

#include "RuleFixtures.h"
#include "RuleTable.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;
using tarvelle::test::conn;

namespace {

// The walk the peer made before rules were compiled.
RuleMatch plainWalk(const RuleTable& table, const SocketEvent& e, const DnsAddresses& dns) {
    // Walks entries in table order and collects every rule that covers the event. The first
    // covering rule whose action is allow, deny or ask becomes the decider and ends the walk. None
    // rules only add to matched.
    RuleMatch out;
    for (const RuleEntry& entry : table.entries()) {
        const TarvelleRule& r = *entry.rule;
        // A rule is walked only when its onoff, list and type keys read 1, 2 and 2. Rules switched
        // off and handler rules fail this, as the cases expecting them to be passed over show.
        if (r.u32ForKey("onoff") != 1 || r.u32ForKey("list") != 2 || r.u32ForKey("type") != 2) continue;
        // The event's own gids are passed as its groups; this walk never loads them.
        if (!ruleCoversEvent(r, e, e.gids, dns)) continue;
        out.matched.push_back(&entry);
        const std::uint32_t action = r.u32ForKey("action");
        if (action == RuleAction::kAllow || action == RuleAction::kDeny || action == RuleAction::kAsk) {
            out.decider = &entry;
            break;
        }
    }
    return out;
}

// uniqueids of the matched rules, the decider last and marked negative.
std::vector<long> summary(const RuleMatch& m) {
    std::vector<long> out;
    // For example, matched rules 1, 2 and 3 with 3 deciding give {1, 2, -3}, and with no decider
    // all stay positive. Every rule here needs a uniqueid, which filter() sets.
    for (const RuleEntry* e : m.matched) out.push_back(e == m.decider ? -long(*e->rule->uniqueId()) : long(*e->rule->uniqueId()));
    return out;
}

// Wraps each shared_ptr into a CodableRef list, the form the rule setters take.
template <class T>
List entries(std::vector<std::shared_ptr<T>> items) {
    List out;
    for (auto& i : items) out.push_back(CodableRef(i));
    return out;
}

// One application entry listing the given paths. enabled defaults to on.
std::shared_ptr<TarvelleAppl> appl(std::vector<std::string> paths, std::uint32_t enabled = RuleFlag::kOn) {
    auto a = std::make_shared<TarvelleAppl>();
    a->setEnabled(enabled);
    List l;
    for (auto& p : paths) l.push_back(p);
    a->setAppls(l);
    return a;
}

// A connection-list filter rule with the given id and action and no application or connection
// part. It covers every event until such parts are added.
RuleRef filter(std::uint32_t uniqueId, std::uint32_t action) {
    auto r = std::make_shared<TarvelleRule>();
    r->setUniqueId(uniqueId);
    r->setListType(RuleList::kConnection);
    r->setTerm(RuleTerm::kUser);
    r->setOnOff(RuleFlag::kOn);
    r->setType(RuleType::kFilter);
    r->setAction(action);
    return r;
}

SocketEvent event(const char* path, std::uint32_t remote, std::uint32_t port) {
    SocketEvent e;
    e.path = path;
    e.remoteAddr = remote;
    e.remotePort = port;
    e.localAddr = 0x0A000002;
    e.localPort = 50000;
    e.pid = 4242;
    e.uid = 1000;
    e.gids = {1000, 27};
    e.interface = "eth0";
    return e;
}

// Serves both as the events' remote address and as the DNS feed's only answer.
constexpr std::uint32_t kExample = 0x5DB8D822;  // 93.184.216.34, example.org
constexpr std::uint32_t kNone = RuleAction::kNone, kAllow = RuleAction::kAllow, kDeny = RuleAction::kDeny;

}  // namespace

// Each case lists rules in insert order, an event and the expected summary. The compiled match and
// plainWalk must both give that summary.
TEST(CompiledRules, DecideAsThePlainWalk) {
    // The feed maps example.org to kExample. The "Example.org." case shows the name matches
    // regardless of case and trailing dot.
    const DnsAddresses dns = {{"example.org", {kExample}}};
    auto withAppl = [](RuleRef r, std::vector<std::shared_ptr<TarvelleAppl>> a) {
        r->setApplication(entries(a));
        return r;
    };
    auto withConn = [](RuleRef r, std::vector<std::shared_ptr<TarvelleConn>> c) {
        r->setConnection(entries(c));
        return r;
    };
    struct Case {
        const char* what;
        std::vector<RuleRef> rules;
        SocketEvent event;
        std::vector<long> expected;  // uniqueids; the decider negative
    } cases[] = {
        {"first in list order decides",
         {withAppl(filter(1, kDeny), {appl({"/usr/bin/curl"})}), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"a rule naming another application is passed over",
         {withAppl(filter(1, kDeny), {appl({"/usr/bin/wget"})}), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"None rules count and matching goes on",
         {filter(1, kNone), withAppl(filter(2, kNone), {appl({"/usr/bin/curl"})}), filter(3, kDeny), filter(4, kAllow)},
         event("/usr/bin/curl", kExample, 443), {1, 2, -3}},
        {"None rules alone decide nothing", {filter(1, kNone)}, event("/usr/bin/curl", kExample, 443), {1}},
        {"a disabled application entry does not restrict",
         {withAppl(filter(1, kDeny), {appl({"/usr/bin/wget"}, RuleFlag::kOff)})}, event("/usr/bin/curl", kExample, 443), {-1}},
        {"one enabled entry of several is enough",
         {withAppl(filter(1, kDeny), {appl({"/usr/bin/wget"}, RuleFlag::kOff), appl({"/bin/x", "/usr/bin/curl"})})},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"an event without a path meets only rules naming no application",
         {withAppl(filter(1, kDeny), {appl({""})}), filter(2, kAllow)}, event("", kExample, 443), {-2}},
        {"host name resolved by the DNS feed",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "Example.org.", "443")})},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"host name, other address",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "example.org", "*")}), filter(2, kAllow)},
         event("/usr/bin/curl", kExample + 1, 443), {-2}},
        {"a disabled connection entry does not restrict",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "1.1.1.1", "*", RuleFlag::kOff)})},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"a rule switched off is passed over",
         {[] { auto r = filter(1, kDeny); r->setOnOff(RuleFlag::kOff); return r; }(), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"a handler rule is no filter",
         {[] { auto r = filter(1, kDeny); r->setType(RuleType::kHandler); return r; }(), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"a rule keyed by its ports is met on the local port too",
         {withConn(filter(1, kNone), {conn(ConnEndpoint::kAny, ConnDirection::kAny, ConnProtocol::kAny, "*", "50000")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {1, -2}},
        {"a rule keyed under both of the event's ports is met once",
         {withConn(filter(1, kNone), {conn(ConnEndpoint::kAny, ConnDirection::kAny, ConnProtocol::kAny, "*", "443"),
                                      conn(ConnEndpoint::kAny, ConnDirection::kAny, ConnProtocol::kAny, "*", "50000")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {1, -2}},
        {"port lists and the other lists merge in list order",
         {withConn(filter(1, kNone), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", "440-450")}),
          filter(2, kNone), withAppl(filter(3, kNone), {appl({"/usr/bin/curl"})}),
          withConn(filter(4, kDeny), {conn(ConnEndpoint::kLocal, ConnDirection::kAny, ConnProtocol::kAny, "*", "50000")}),
          filter(5, kAllow)},
         event("/usr/bin/curl", kExample, 443), {1, 2, 3, -4}},
        {"a rule on other ports is passed over",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", "80")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"a rule with an entry on any port is met on every port",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kTcp, "*", "80"),
                                      conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", "1-1000")})},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"a disabled entry's port does not key the rule",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", "80", RuleFlag::kOff)})},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"a rule keyed by port and address is met on them",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "93.184.216.34", "443")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"and passed over on another address",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "93.184.216.35", "443")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"keyed by the local port and address",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kAny, ConnDirection::kAny, ConnProtocol::kAny, "10.0.0.1-10.0.0.3", "50000")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"an entry with a host name beside one with an address",
         {withConn(filter(1, kDeny), {conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "1.1.1.1", "443"),
                                      conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "example.org", "443")}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"ports at the top of the word are keyed without wrapping",
         {withConn(filter(1, kDeny), {[] {
              // The entry is built with port "1", then its range is moved to
              // 0xFFFFFFFA..0xFFFFFFFF. Port 443 must miss it, so the range may not wrap around to
              // low values.
              auto c = conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "255.255.255.250-255.255.255.255", "1");
              c->port()->setBeg(0xFFFFFFFA);
              c->port()->setEnd(0xFFFFFFFF);
              return c;
          }()}),
          filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
        {"#wired covers an interface without a wireless entry",
         {[] { auto r = filter(1, kDeny); r->setInterface("#wired"); return r; }(), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-1}},
        {"#wireless does not",
         {[] { auto r = filter(1, kDeny); r->setInterface("#wireless"); return r; }(), filter(2, kAllow)},
         event("/usr/bin/curl", kExample, 443), {-2}},
    };
    // An empty folder: every named interface is wired, whatever this machine has.
    const std::filesystem::path netRoot = std::filesystem::path(::testing::TempDir()) / "compiled-net";
    // Points interface classification at an empty folder for the #wired and #wireless cases. The
    // path is reset to /sys/class/net after the loop; only non-fatal checks run in between, so the
    // reset is reached.
    std::filesystem::create_directories(netRoot);
    setNetClassRoot(netRoot.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuleTable table;
        // The fourth argument is the transaction. A transaction of 0 keeps a handler out of
        // handlers(), as the handler test below shows.
        for (const RuleRef& r : c.rules) table.insert(r, kPositionEnd, 1, 0);
        // match gets a copy because it may load groups into the event; plainWalk reads the
        // original.
        SocketEvent e = c.event;
        EXPECT_EQ(summary(table.match(e, dns)), c.expected);
        EXPECT_EQ(summary(plainWalk(table, c.event, dns)), c.expected);
    }
    setNetClassRoot("/sys/class/net");
}

// Many rules made from small pools, so that most events meet several, through
// inserts at every place, updates and removals.
TEST(CompiledRules, RandomTablesDecideAsThePlainWalk) {
    // A fixed seed makes every run build the same tables, so a failure repeats.
    std::mt19937 rng(29);
    auto pick = [&](auto const& pool) { return pool[rng() % pool.size()]; };
    // The empty path serves as an application entry naming "", and also as events with no path at
    // all.
    const std::vector<std::string> paths = {"/usr/bin/curl", "/usr/bin/wget", "/opt/app", ""};
    const std::vector<const char*> addrs = {"*", "93.184.216.34", "93.184.216.0-93.184.216.255", "example.org",
                                            "nowhere.test", "10.0.0.2"};
    const std::vector<const char*> ports = {"*", "443", "80-443", "50000", "8080", "440-450"};
    // kNone is listed twice, so counting rules come up twice as often as each deciding action and
    // most events meet several rules.
    const std::vector<std::uint32_t> actions = {kNone, kNone, kAllow, kDeny, RuleAction::kAsk};
    const DnsAddresses dns = {{"example.org", {kExample}}};
    std::uint32_t uniqueId = 0;
    auto randomRule = [&] {
        RuleRef r = filter(++uniqueId, pick(actions));
        // One rule in ten is switched off.
        if (rng() % 10 == 0) r->setOnOff(RuleFlag::kOff);
        if (rng() % 3) {
            std::vector<std::shared_ptr<TarvelleAppl>> a;
            // One or two application entries, each with two paths. The enabled value is 1 three
            // times in four and 2 otherwise.
            for (unsigned n = 1 + rng() % 2; n--;) a.push_back(appl({pick(paths), pick(paths)}, rng() % 4 ? 1 : 2));
            r->setApplication(entries(a));
        }
        if (rng() % 2) {
            std::vector<std::shared_ptr<TarvelleConn>> c;
            for (unsigned n = 1 + rng() % 2; n--;) {
                const std::uint32_t endpoint =
                    std::vector<std::uint32_t>{ConnEndpoint::kAny, ConnEndpoint::kLocal, ConnEndpoint::kRemote}[rng() % 3];
                const auto addr = pick(addrs);
                const auto port = pick(ports);
                // A connection entry's enabled value is 1 four times in five.
                const std::uint32_t enabled = rng() % 5 ? 1 : 2;
                const std::uint32_t direction = rng() % 2 ? ConnDirection::kAny : ConnDirection::kOutgoing;
                const std::uint32_t protocol = rng() % 2 ? ConnProtocol::kAny : ConnProtocol::kUdp;
                c.push_back(conn(endpoint, direction, protocol, addr, port, enabled));
            }
            r->setConnection(entries(c));
        }
        if (rng() % 5 == 0) {
            auto u = std::make_shared<TarvelleUser>();
            u->setEnabled(RuleFlag::kOn);
            // uid 1000 and gid 27 match every event, while 0 and 28 do not. Process 4242 matches
            // the events' pid and 1 does not.
            u->setUid(rng() % 2 ? 1000 : 0);
            r->setUser(List{CodableRef(u)});
        }
        if (rng() % 5 == 0) {
            auto g = std::make_shared<TarvelleGroup>();
            g->setEnabled(RuleFlag::kOn);
            g->setGid(rng() % 2 ? 27 : 28);
            r->setGroup(List{CodableRef(g)});
        }
        if (rng() % 6 == 0) r->setProcess(rng() % 2 ? 4242 : 1);
        if (rng() % 6 == 0) r->setInterface(rng() % 2 ? "eth0" : "#any");
        return r;
    };
    std::vector<SocketEvent> events;
    for (const std::string& p : paths)
        for (std::uint32_t remote : {kExample, 0x01010101u})
            for (std::uint32_t port : {443u, 8080u}) {
                // Four paths times two remotes times two ports gives 16 events. Each event gets
                // protocol 6 or 17 at random.
                events.push_back(event(p.c_str(), remote, port));
                events.back().proto = rng() % 2 ? 6 : 17;
                // An empty path becomes no path at all.
                if (p.empty()) events.back().path.reset();
            }

    RuleTable table;
    // The compiled match runs on a copy, since it may change the event.
    auto compareAll = [&](const char* stage, const RuleTable& table) {
        for (const SocketEvent& e : events) {
            SocketEvent copy = e;
            EXPECT_EQ(summary(table.match(copy, dns)), summary(plainWalk(table, e, dns)))
                << stage << ", path " << e.path.value_or("(none)") << ", remote " << e.remoteAddr << ":" << e.remotePort;
        }
    };
    // Each of 20 rounds inserts 20 rules: at the end two times in three, otherwise at a random
    // place from 1 to size+1. It then makes 5 updates or removals, so the table is never empty
    // when a victim is drawn.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 20; ++i) {
            const auto size = static_cast<std::uint32_t>(table.size());
            table.insert(randomRule(), rng() % 3 ? kPositionEnd : 1 + rng() % (size + 1), 1, 0);
        }
        compareAll("after inserts", table);
        for (int i = 0; i < 5; ++i) {
            const RuleEntry& victim = table.entries()[rng() % table.size()];
            // The id is copied out before update or remove; the entry reference is not read
            // afterwards.
            const std::uint32_t id = *victim.rule->ruleId();
            RuleRef values = randomRule();
            // The new position lies between 1 and the current size.
            values->setPosition(1 + rng() % static_cast<std::uint32_t>(table.size()));
            if (rng() % 2)
                table.update(id, values);
            else
                table.remove(id);
        }
        compareAll("after updates and removals", table);
    }
    // Enough churn that the compiled forms are rewritten several times; rules
    // that only count, so that every rule's answer shows.
    RuleTable churned;
    auto counting = [&] {
        RuleRef r = randomRule();
        // Counting rules never end the walk, so every covering rule shows in the summary.
        r->setAction(kNone);
        return r;
    };
    for (int i = 0; i < 40; ++i) churned.insert(counting(), kPositionEnd, 1, 0);
    for (int i = 1; i <= 3000; ++i) {
        RuleRef values = counting();
        values->setPosition(1 + rng() % static_cast<std::uint32_t>(churned.size()));
        // Only updates happen here, so the table stays at 40 rules while positions and parts keep
        // changing.
        churned.update(*churned.entries()[rng() % churned.size()].rule->ruleId(), values);
        if (i % 50 == 0) compareAll("after many updates", churned);
    }
}

// An update moves a rule between the index's lists (its application, its
// ports, its ports and addresses, every event) and in list order.
TEST(CompiledRules, UpdatesMoveRulesBetweenIndexLists) {
    auto onPort = [](std::uint32_t uniqueId, const char* port) {
        auto r = filter(uniqueId, kDeny);
        r->setConnection(entries(std::vector{conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", port)}));
        return r;
    };
    auto onAddress = [](std::uint32_t uniqueId, const char* addr, const char* port) {
        auto r = filter(uniqueId, kDeny);
        r->setConnection(entries(std::vector{conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, addr, port)}));
        return r;
    };
    auto naming = [](std::uint32_t uniqueId, const char* path) {
        auto r = filter(uniqueId, kDeny);
        r->setApplication(entries(std::vector{appl({path})}));
        return r;
    };
    RuleTable table;
    // insert returns the rule id that update and remove take.
    const std::uint32_t id = table.insert(onPort(1, "80"), kPositionEnd, 1, 0);
    table.insert(filter(2, kAllow), kPositionEnd, 1, 0);
    const DnsAddresses dns;
    const SocketEvent e = event("/usr/bin/curl", kExample, 443);
    struct Step {
        const char* what;
        RuleRef values;  // null: the rule is removed; without a position it stays first
        std::vector<long> expected;
    } steps[] = {
        {"on another port", nullptr, {-2}},
        {"onto the event's port", onPort(1, "443"), {-1}},
        {"onto the event's port on another address", onAddress(1, "93.184.216.35", "443"), {-2}},
        {"onto the event's port and address", onAddress(1, "93.184.216.34", "443"), {-1}},
        {"naming another application", naming(1, "/usr/bin/wget"), {-2}},
        {"naming the event's application", naming(1, "/usr/bin/curl"), {-1}},
        {"any port", onPort(1, "*"), {-1}},
        {"back onto a port, last in the list", [&] { auto r = onPort(1, "443"); r->setPosition(2); return r; }(), {-2}},
        {"removed", nullptr, {-2}},
    };
    // The first step has no values but must not remove anything: it checks the rule as inserted,
    // on port 80.
    bool first = true;
    for (Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.values) {
            // Values without a position go to place 1, so the rule stays ahead of rule 2.
            if (!step.values->position()) step.values->setPosition(1);
            ASSERT_TRUE(table.update(id, step.values));
        } else if (!first) {
            ASSERT_TRUE(table.remove(id));
        }
        first = false;
        SocketEvent copy = e;
        EXPECT_EQ(summary(table.match(copy, dns)), step.expected);
        EXPECT_EQ(summary(plainWalk(table, e, dns)), step.expected);
    }
}

// load counts its calls and sets the event's gids to {27}. At first both rules name wget, so a
// curl event must trigger no load.
TEST(CompiledRules, GroupsAreReadOnlyForARuleThatAsks) {
    auto grouped = filter(2, kDeny);
    auto g = std::make_shared<TarvelleGroup>();
    g->setEnabled(RuleFlag::kOn);
    g->setGid(27);
    grouped->setGroup(List{CodableRef(g)});
    auto other = filter(1, kNone);
    other->setApplication(entries(std::vector{appl({"/usr/bin/wget"})}));
    auto otherGrouped = filter(3, kNone);
    otherGrouped->setApplication(entries(std::vector{appl({"/usr/bin/wget"})}));
    otherGrouped->setGroup(List{CodableRef(g)});

    RuleTable table;
    table.insert(otherGrouped, kPositionEnd, 1, 0);
    table.insert(other, kPositionEnd, 1, 0);
    int loads = 0;
    auto load = [&](SocketEvent& e) {
        ++loads;
        e.gids = {27};
    };
    SocketEvent e = event("/usr/bin/curl", kExample, 443);
    e.gids.clear();
    // e.gids stays empty after this call because load was not called, so the next match has to
    // load.
    EXPECT_TRUE(summary(table.match(e, {}, load)).empty());
    EXPECT_EQ(loads, 0) << "no rule of this application asks about groups";

    table.insert(grouped, kPositionEnd, 1, 0);
    // The grouped rule names no application. It makes match load once, and then it decides with
    // deny.
    EXPECT_EQ(summary(table.match(e, {}, load)), std::vector<long>{-2});
    EXPECT_EQ(loads, 1);
    SocketEvent known = event("/usr/bin/curl", kExample, 443);
    known.gids = {28};
    // An event arriving with gids 28 already set must not be loaded, and rule 2 does not cover it.
    EXPECT_TRUE(summary(table.match(known, {}, load)).empty());
    EXPECT_EQ(loads, 1) << "an event with its groups is not read again";
}

// A rule as the peer holds it: sent over the wire and read back.
RuleRef viaWire(const RuleRef& rule) {
    // The rule is serialized and read back, so the table holds it in its received form. Reading
    // must not report kMalformed.
    const Data bytes = rule->serialize();
    auto read = std::make_shared<TarvelleRule>();
    EXPECT_NE(read->deserialize(bytes, 4), kMalformed);
    return read;
}

std::shared_ptr<TarvelleGroup> group(std::uint32_t gid, std::uint32_t enabled = RuleFlag::kOn) {
    auto g = std::make_shared<TarvelleGroup>();
    g->setEnabled(enabled);
    g->setGid(gid);
    return g;
}

// Two counting rules share the same group part. Groups must be loaded at most once per event, only
// when an enabled group is named and the event carries no gids. Disconnects load like connects.
TEST(CompiledRules, GroupsAreLoadedOnceAnEventOnlyWhenAVisitedRuleNamesAGroup) {
    struct Case {
        const char* what;
        std::optional<List> groups;
        bool loads;  // for an event whose groups are not known
    } cases[] = {
        {"no group part", std::nullopt, false},
        {"an empty group part", List{}, false},
        {"only a disabled group", entries(std::vector{group(27, RuleFlag::kOff)}), false},
        {"one group", entries(std::vector{group(27)}), true},
        {"several groups", entries(std::vector{group(26), group(27), group(28)}), true},
    };
    struct Event {
        const char* what;
        std::uint32_t kind;
        std::vector<std::uint32_t> gids;
    } events[] = {
        {"a connect", EventKind::kConnect, {}},
        {"a disconnect", EventKind::kDetach, {}},
        {"a connect with its groups", EventKind::kConnect, {27}},
    };
    for (const Case& c : cases) {
        RuleTable table;
        // Two rules that only count: both are visited for every event.
        for (std::uint32_t id : {1u, 2u}) {
            auto r = filter(id, kNone);
            if (c.groups) r->setGroup(*c.groups);
            // Both rules go through the wire form.
            table.insert(viaWire(r), kPositionEnd, 1, 0);
        }
        for (const Event& ev : events) {
            int loads = 0;
            SocketEvent e = event("/usr/bin/curl", kExample, 443);
            e.kind = ev.kind;
            e.gids = ev.gids;
            table.match(e, {}, [&](SocketEvent& loaded) {
                ++loads;
                loaded.gids = {27};
            });
            // For example, the "one group" case with "a connect" expects one load, not two,
            // although both rules name a group.
            EXPECT_EQ(loads, c.loads && ev.gids.empty() ? 1 : 0) << c.what << ", " << ev.what;
        }
    }
}

// handlers lists the handler rules of one call in list order. Rule 2 is a filter and rule 5 has
// transaction 0, so neither is ever listed.
TEST(CompiledRules, HandlersOfACallInListOrder) {
    auto handler = [](std::uint32_t uniqueId, std::uint32_t call) {
        auto r = filter(uniqueId, kNone);
        r->setType(RuleType::kHandler);
        r->setCall(call);
        return r;
    };
    RuleTable table;
    table.insert(handler(1, RuleCall::kInfo), kPositionEnd, 1, 11);
    table.insert(filter(2, kAllow), kPositionEnd, 1, 12);
    table.insert(handler(3, RuleCall::kAuth), kPositionEnd, 1, 13);
    // Placed at the front, handler 4 comes before handler 1.
    table.insert(handler(4, RuleCall::kInfo), kPositionFront, 2, 14);
    table.insert(handler(5, RuleCall::kInfo), kPositionEnd, 2, 0);  // no transaction to send to
    // ids takes the call as a raw number and returns uniqueids in order.
    auto ids = [&](std::uint32_t call) {
        std::vector<std::uint32_t> out;
        for (const RuleEntry* e : table.handlers(call)) out.push_back(*e->rule->uniqueId());
        return out;
    };
    EXPECT_EQ(ids(1), (std::vector<std::uint32_t>{4, 1}));
    EXPECT_EQ(ids(2), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(ids(4).empty());
    // entries()[0] is rule 4 after the front insert. Removing it leaves only handler 1 for that
    // call.
    table.remove(*table.entries()[0].rule->ruleId());
    EXPECT_EQ(ids(1), std::vector<std::uint32_t>{1});
}
