// Sample rules and rule-file bytes for tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "records/TarvelleRule.h"

namespace tarvelle::test {

// One enabled outgoing TCP connection entry to addr, port 443: what most rules hold.
inline List httpsConnection(std::shared_ptr<TarvelleAddr> addr) {
    // Each entry is enabled, aimed at the remote endpoint, outgoing and TCP; only the address
    // varies between calls.
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setEndpoint(ConnEndpoint::kRemote);
    conn->setDirection(ConnDirection::kOutgoing);
    conn->setProtocol(ConnProtocol::kTcp);
    conn->setAddr(std::move(addr));
    // Both constructor arguments are 443, so the entry names that one port.
    conn->setPort(std::make_shared<TarvellePort>(443, 443));
    return List{ListItem{CodableRef(conn)}};
}

// Wraps the text in an address object and defers to the overload above.
inline List httpsConnection(const std::string& addr) {
    auto a = std::make_shared<TarvelleAddr>();
    a->setStringValue(addr);
    return httpsConnection(a);
}

// A typical rule: one outgoing TCP connection entry for one application.
inline RuleRef typicalRule(std::uint32_t created, std::uint32_t uniqueId, std::uint32_t position = 0,
                           std::string app = "/usr/bin/example") {
    // Log, list, category and the other fields not named keep whatever defaults build gives them;
    // creation time and unique id are set afterwards.
    auto r = TarvelleRule::build({.term = RuleTerm::kUser,
                                  .action = RuleAction::kAllow,
                                  .position = position,
                                  .connection = httpsConnection("192.168.1.10"),
                                  .application = app});
    r->setCreated(created);
    r->setUniqueId(uniqueId);
    return r;
}

// A rule with every kind of entry the benchmarks measure: two connections, one
// application with two paths, one user and one extra action.
inline std::shared_ptr<TarvelleRule> fullRule() {
    auto outgoing = [](std::uint32_t protocol, const char* addr, const char* port) {
        auto c = std::make_shared<TarvelleConn>();
        c->setEnabled(RuleFlag::kOn);
        c->setEndpoint(ConnEndpoint::kRemote);
        c->setDirection(ConnDirection::kOutgoing);
        c->setProtocol(protocol);
        c->addr()->setStringValue(addr);
        c->port()->setStringValue(port);
        return ListItem{CodableRef(c)};
    };
    auto rule = TarvelleRule::build({.log = RuleFlag::kOn,
                                     .term = RuleTerm::kSystem,
                                     .type = RuleType::kFilter,
                                     .call = RuleCall::kInfo,
                                     .action = RuleAction::kAllow,
                                     .position = RulePosition::kEnd,
                                     .connection = List{outgoing(ConnProtocol::kTcp, "10.0.0.1-10.0.0.255", "443"),
                                                         outgoing(ConnProtocol::kUdp, "updates.example.org", "53")}});
    auto appl = std::make_shared<TarvelleAppl>();
    appl->setEnabled(RuleFlag::kOn);
    appl->setAppls(List{ListItem{std::string("/usr/bin/firefox")}, ListItem{std::string("/usr/lib/firefox/firefox")}});
    rule->setApplication(List{ListItem{CodableRef(appl)}});
    auto user = std::make_shared<TarvelleUser>();
    user->setEnabled(RuleFlag::kOn);
    user->setUid(1000);
    rule->setUser(List{ListItem{CodableRef(user)}});
    auto action = std::make_shared<TarvelleRuleAction>();
    action->setEnabled(RuleFlag::kOn);
    action->setAction(TarvelleRuleAction::kTypeAlert);
    action->setData("Firefox went out");
    rule->setRaction(List{ListItem{CodableRef(action)}});
    // Called after every entry has been attached.
    rule->ensureIdentity();
    return rule;
}

// Most significant byte first: 0x12345678 gives 12 34 56 78.
inline Data be32(std::uint32_t v) {
    return Data{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v)};
}

// A rule file of the given version word holding these records.
inline Data ruleFileBytes(std::uint32_t version, const std::vector<Data>& records) {
    // An eight-byte header, the magic word and then the version word, followed by the records back
    // to back with no count or separator.
    Data out = be32(0xCAFEBABE);
    Data v = be32(version);
    out.insert(out.end(), v.begin(), v.end());
    for (const Data& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// The rule's own encoding into a fresh buffer, ready to pass as one element of ruleFileBytes'
// records.
inline Data record(const RuleRef& r) {
    Data out;
    r->encode(out);
    return out;
}

// Truncates any existing file; a file that cannot be opened is passed over without an error.
inline void writeFile(const std::string& path, const Data& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing or unreadable file gives empty data.
inline Data readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Big-endian read; at() throws std::out_of_range when fewer than four bytes remain at offs.
inline std::uint32_t wordAt(const Data& d, std::size_t offs) {
    return (std::uint32_t{d.at(offs)} << 24) | (std::uint32_t{d.at(offs + 1)} << 16) |
           (std::uint32_t{d.at(offs + 2)} << 8) | std::uint32_t{d.at(offs + 3)};
}

// Reads the records of a saved file back (format 2.9).
inline std::vector<RuleRef> rulesIn(const Data& file) {
    std::vector<RuleRef> out;
    // Skips the magic and version words written by ruleFileBytes.
    std::size_t offs = 8;
    // Each record must open with the word 8; the loop ends at the first other word, or once fewer
    // than four bytes are left.
    while (offs + 4 <= file.size() && wordAt(file, offs) == 8) {
        auto r = std::make_shared<TarvelleRule>();
        // Parsing starts just past that word, and n is the number of bytes the record took.
        const auto n = r->deserialize(file, static_cast<std::int32_t>(offs + 4));
        // A malformed record ends the read, and that rule is not kept.
        if (n == kMalformed) break;
        // For example, a record at offset 8 that takes 100 bytes puts the next one at 8 + 4 + 100
        // = 112.
        offs += 4 + static_cast<std::size_t>(n);
        out.push_back(r);
    }
    return out;
}

}  // namespace tarvelle::test
