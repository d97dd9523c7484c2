/*
 * Tests ruleCoversEvent, which decides whether a TarvelleRule applies to a SocketEvent. The
 * outgoing helper builds one fixed outgoing event from a dotted remote address and a port. Each
 * table case changes one rule field, or one event field, against that event. The third argument of
 * ruleCoversEvent is the process's group list, and the fourth maps host names to addresses. The
 * interface test points setNetClassRoot at a temporary directory laid out like sysfs, then
 * restores the real root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "RuleFixtures.h"
#include "RuleMatcher.h"
#include "support/ChildProcesses.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;
using tarvelle::test::conn;

namespace {

SocketEvent outgoing(const char* remote, std::uint32_t port) {
    SocketEvent e;
    unsigned a, b, c, d;
    std::sscanf(remote, "%u.%u.%u.%u", &a, &b, &c, &d);
    e.remoteAddr = (a << 24) | (b << 16) | (c << 8) | d;
    e.remotePort = port;
    e.localAddr = 0x0A000002;  // 10.0.0.2
    e.localPort = 50000;
    e.direction = SockDirection::kOutgoing;
    // 6 is TCP in IP protocol numbering; the "protocol differs" case relies on it not matching a
    // UDP entry.
    e.proto = 6;
    e.pid = 4242;
    e.uid = 1000;
    e.path = "/usr/bin/curl";
    e.interface = "eth0";
    return e;
}

}  // namespace

TEST(RuleMatcher, ConnectionEntries) {
    // The feed knows only example.org. The "Example.ORG" case expects a match, so host names are
    // compared without regard to case. The "nowhere.test" case shows that a name missing from the
    // feed covers nothing.
    const DnsAddresses dns = {{"example.org", {0x5DB8D822}}};  // 93.184.216.34
    struct Case {
        const char* what;
        std::shared_ptr<TarvelleConn> entry;
        SocketEvent event;
        bool covers;
    } cases[] = {
        {"remote range and port", conn(ConnEndpoint::kRemote, ConnDirection::kOutgoing, ConnProtocol::kTcp,
                                       "93.184.216.0-93.184.216.255", "443"),
         outgoing("93.184.216.34", 443), true},
        {"port outside", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny, "*", "80"),
         outgoing("93.184.216.34", 443), false},
        {"direction differs", conn(ConnEndpoint::kRemote, ConnDirection::kIncoming, ConnProtocol::kAny, "*", "*"),
         outgoing("1.2.3.4", 443), false},
        {"protocol differs", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kUdp, "*", "*"),
         outgoing("1.2.3.4", 443), false},
        {"local endpoint sees the local side", conn(ConnEndpoint::kLocal, ConnDirection::kAny, ConnProtocol::kAny,
                                                    "10.0.0.2", "50000"),
         outgoing("1.2.3.4", 443), true},
        {"any endpoint: either side", conn(ConnEndpoint::kAny, ConnDirection::kAny, ConnProtocol::kAny, "10.0.0.2",
                                           "*"),
         outgoing("1.2.3.4", 443), true},
        {"host name through the DNS feed", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny,
                                                "Example.ORG", "*"),
         outgoing("93.184.216.34", 443), true},
        {"host name, other address", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny,
                                          "example.org", "*"),
         outgoing("93.184.216.35", 443), false},
        {"unresolved host name covers nothing", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny,
                                                     "nowhere.test", "*"),
         outgoing("93.184.216.34", 443), false},
        {"disabled entry does not restrict", conn(ConnEndpoint::kRemote, ConnDirection::kAny, ConnProtocol::kAny,
                                                  "1.1.1.1", "*", 2),
         outgoing("93.184.216.34", 443), true},
    };
    // Each rule holds just this one entry. The entry whose enabled is 2 rather than kOn names
    // another address, yet the rule still covers, so a disabled entry is skipped instead of
    // excluding the event.
    for (const Case& c : cases) {
        TarvelleRule rule;
        rule.setConnection(List{CodableRef(c.entry)});
        EXPECT_EQ(ruleCoversEvent(rule, c.event, {}, dns), c.covers) << c.what;
    }
}

// Every case uses one event: path /usr/bin/curl, uid 1000, pid 4242, interface eth0. A rule with
// nothing set covers it. Process 0 and interface "#any" also cover any event.
TEST(RuleMatcher, ApplicationsUsersGroupsProcessAndInterface) {
    const SocketEvent e = outgoing("1.2.3.4", 443);
    auto appl = [](const char* path) {
        auto a = std::make_shared<TarvelleAppl>();
        a->setEnabled(RuleFlag::kOn);
        a->setAppl(path);
        return List{CodableRef(a)};
    };
    auto user = [](std::uint32_t uid) {
        auto u = std::make_shared<TarvelleUser>();
        u->setEnabled(RuleFlag::kOn);
        u->setUid(uid);
        return List{CodableRef(u)};
    };
    auto group = [](std::uint32_t gid) {
        auto g = std::make_shared<TarvelleGroup>();
        g->setEnabled(RuleFlag::kOn);
        g->setGid(gid);
        return List{CodableRef(g)};
    };
    struct Case {
        const char* what;
        std::function<void(TarvelleRule&)> set;
        bool covers;
    } cases[] = {
        {"empty rule covers all", [](TarvelleRule&) {}, true},
        {"same path", [&](TarvelleRule& r) { r.setApplication(appl("/usr/bin/curl")); }, true},
        {"other path", [&](TarvelleRule& r) { r.setApplication(appl("/usr/bin/wget")); }, false},
        {"same user", [&](TarvelleRule& r) { r.setUser(user(1000)); }, true},
        {"other user", [&](TarvelleRule& r) { r.setUser(user(0)); }, false},
        {"member group", [&](TarvelleRule& r) { r.setGroup(group(27)); }, true},
        {"other group", [&](TarvelleRule& r) { r.setGroup(group(28)); }, false},
        {"own process", [](TarvelleRule& r) { r.setProcess(4242); }, true},
        {"other process", [](TarvelleRule& r) { r.setProcess(4243); }, false},
        {"any process", [](TarvelleRule& r) { r.setProcess(0); }, true},
        {"#any interface", [](TarvelleRule& r) { r.setInterface("#any"); }, true},
        {"same interface", [](TarvelleRule& r) { r.setInterface("eth0"); }, true},
        {"other interface", [](TarvelleRule& r) { r.setInterface("wlan0"); }, false},
    };
    for (const Case& c : cases) {
        TarvelleRule rule;
        c.set(rule);
        // The group list {100, 27} is why group 27 covers and group 28 does not.
        EXPECT_EQ(ruleCoversEvent(rule, e, {100, 27}, {}), c.covers) << c.what;
    }
}

// "#wired" and "#wireless" against the interfaces of a sysfs stand-in.
TEST(RuleMatcher, WiredAndWirelessInterfaces) {
    // The layout is wlan0 with a wireless subdirectory, eth0 whose type file holds 1, and lo0
    // whose type file holds 772. The expectations are: usb9, which has no directory, counts as
    // wired; lo and lo0 count as neither; an empty name and names containing ".." match neither;
    // and "#any" or an empty wanted value match anything.
    const tarvelle::test::TempDir dir("net");
    const std::filesystem::path root = dir.path();
    std::filesystem::create_directories(root / "wlan0" / "wireless");
    std::filesystem::create_directories(root / "eth0");
    std::filesystem::create_directories(root / "lo0");
    std::ofstream(root / "lo0" / "type") << "772\n";
    std::ofstream(root / "eth0" / "type") << "1\n";
    // The net class root is process-wide state. The EXPECT checks below do not return early, so
    // the restore at the end is always reached.
    setNetClassRoot(root.string());
    struct Case {
        const char* seen;
        const char* wanted;
        bool covers;
    } cases[] = {
        {"eth0", "#wired", true},       {"eth0", "#wireless", false},   {"wlan0", "#wireless", true},
        {"wlan0", "#wired", false},     {"lo", "#wired", false},        {"lo0", "#wired", false},
        {"lo", "#wireless", false},     {"usb9", "#wired", true},       {"", "#wired", false},
        {"", "#wireless", false},       {"../wlan0", "#wireless", false}, {"..", "#wired", false},
        {"wlan0", "#any", true},        {"wlan0", "", true},
    };
    for (const Case& c : cases) {
        SocketEvent e = outgoing("1.2.3.4", 443);
        e.interface = c.seen;
        TarvelleRule rule;
        rule.setInterface(std::string(c.wanted));
        EXPECT_EQ(ruleCoversEvent(rule, e, {}, {}), c.covers) << c.seen << " " << c.wanted;
    }
    // Puts back the real sysfs root, so later tests in the same process do not read the temporary
    // directory.
    setNetClassRoot("/sys/class/net");
}
