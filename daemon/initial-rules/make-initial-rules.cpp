// Writes the rule file a new installation starts from, with the daemon's own
// writer:   tarvelle-make-initial-rules DIR   (makes DIR/tarvelle.vtrule)
//
// The rules, in list order:
//  1. Allow every program to and from loopback (127.0.0.0/8): nothing there
//     leaves the machine, and desktops talk to local services all the time.
//  2. Allow every program's outgoing DNS (port 53): a name lookup is plumbing;
//     the connection it leads to is what the user is asked about.
//  3. Allow the system accounts (uid 0-999 and nobody) to connect out, so the
//     machine's own services (package updates, network set-up) never ask.
//  4. Ask about every other outgoing TCP connection. The agent's remembered
//     answers are TCP rules, so asking about UDP would ask again and again;
//     UDP and incoming connections are left to the peer's no_match_verdict.
// They are user rules of the main category, so the rule editor shows them and
// the user can change or delete them; remembered answers go above them.

#include <cstdio>
#include <memory>
#include <vector>

#include "daemon/RuleFile.h"
#include "records/ProtocolNumbers.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleRuleFields.h"

using namespace tarvelle;

namespace {

constexpr std::uint32_t kSystemUidEnd = 999;
constexpr std::uint32_t kNobody = 65534;

List connection(std::uint32_t direction, std::uint32_t protocol, std::uint32_t addrBeg, std::uint32_t addrEnd,
              std::uint32_t port) {
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setEndpoint(ConnEndpoint::kRemote);
    conn->setDirection(direction);
    conn->setProtocol(protocol);
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setBeg(addrBeg);
    addr->setEnd(addrEnd);
    conn->setAddr(addr);
    conn->setPort(std::make_shared<TarvellePort>(port, port));
    return List{ListItem{CodableRef(conn)}};
}

RuleRef userRule(std::uint32_t action, List conns) {
    RuleRef rule = TarvelleRule::build({.term = RuleTerm::kUser,
                                        .list = RuleList::kConnection,
                                        .type = RuleType::kFilter,
                                        .call = RuleCall::kInfo,
                                        .action = action,
                                        .category = RuleCategory::kMain,
                                        .connection = std::move(conns)});
    rule->recalcFancyAddresses();
    return rule;
}

std::vector<RuleRef> initialRules() {
    std::vector<RuleRef> rules;
    rules.push_back(userRule(RuleAction::kAllow,
                             connection(ConnDirection::kAny, ConnProtocol::kAny, 0x7F000000, 0x7FFFFFFF, 0)));
    rules.push_back(userRule(RuleAction::kAllow, connection(ConnDirection::kOutgoing, ConnProtocol::kAny, 0, 0, 53)));

    RuleRef system = userRule(RuleAction::kAllow, connection(ConnDirection::kOutgoing, ConnProtocol::kAny, 0, 0, 0));
    List users;
    auto addUser = [&users](std::uint32_t uid) {
        auto user = std::make_shared<TarvelleUser>();
        user->setEnabled(RuleFlag::kOn);
        user->setUid(uid);
        users.emplace_back(CodableRef(user));
    };
    for (std::uint32_t uid = 0; uid <= kSystemUidEnd; ++uid) addUser(uid);
    addUser(kNobody);
    system->setUser(std::move(users));
    rules.push_back(system);

    rules.push_back(userRule(RuleAction::kAsk, connection(ConnDirection::kOutgoing, ConnProtocol::kTcp, 0, 0, 0)));
    return rules;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::vector<RuleRef> rules = initialRules();
    if (RuleFile(argv[1]).save(rules) != RuleFile::SaveResult::Saved) {
        std::fprintf(stderr, "%s: cannot write the rule file in %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
