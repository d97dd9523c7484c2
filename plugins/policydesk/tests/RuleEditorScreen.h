// The rule editor window with a few dozen sample rules, for its picture.
#pragma once

#include <QApplication>
#include <QImage>
#include <QTableView>
#include <memory>
#include <string>

#include "PolicydeskHost.h"
#include "RuleEditorController.h"
#include "RuleTableDataSource.h"

namespace tarvelle::screens {

// Builds the i-th sample rule from i alone, so the same i always gives the same rule. The program,
// address and port cycle through the nine table entries. The other fields follow their own moduli,
// so i and i + 9 share a program but can differ in direction, action and flags.
inline RuleRef sampleRule(std::uint32_t i) {
    struct App {
        const char* path;
        const char* addr;
        std::uint32_t port;
    };
    static const App apps[] = {
        {"/usr/bin/firefox", "0.0.0.0-255.255.255.255", 443}, {"/usr/bin/thunderbird", "imap.example.org", 993},
        {"/usr/bin/ssh", "10.0.0.0-10.0.255.255", 22},         {"/usr/lib/apt/methods/http", "deb.debian.org", 80},
        {"/usr/bin/curl", "93.184.216.34", 443},               {"/usr/sbin/ntpd", "pool.ntp.org", 123},
        {"/usr/bin/git", "github.com", 22},                    {"/opt/Tool.app/Contents/Linux/tool", "192.168.1.10", 8080},
        {"*", "224.0.0.251", 5353},
    };
    // The entry is i modulo the table size; for example, i = 10 reuses entry 1.
    const App& a = apps[i % std::size(apps)];
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setStringValue(a.addr);
    auto conn = std::make_shared<TarvelleConn>();
    conn->setEnabled(RuleFlag::kOn);
    conn->setEndpoint(ConnEndpoint::kRemote);
    // Rules with i % 5 == 4 (i = 4, 9, 14, ...) are incoming and the rest outgoing. Ports 123 and
    // 5353 get UDP; every other port gets TCP.
    conn->setDirection(i % 5 == 4 ? ConnDirection::kIncoming : ConnDirection::kOutgoing);
    conn->setProtocol(a.port == 123 || a.port == 5353 ? ConnProtocol::kUdp : ConnProtocol::kTcp);
    conn->setAddr(addr);
    conn->setPort(std::make_shared<TarvellePort>(a.port, a.port));
    static const std::uint32_t actions[] = {RuleAction::kAllow, RuleAction::kAllow, RuleAction::kDeny, RuleAction::kAsk};
    // actions[i % 4] repeats Allow, Allow, Deny, Ask. Rules with i % 7 == 6 are off, those with i
    // % 4 == 0 log, and those with i % 6 == 5 go to the system category. Positions start at 1, and
    // the "*" entry leaves the application empty.
    auto rule = TarvelleRule::build({.onoff = i % 7 == 6 ? RuleFlag::kOff : RuleFlag::kOn,
                                     .log = i % 4 == 0 ? RuleFlag::kOn : RuleFlag::kOff,
                                     .term = RuleTerm::kUser,
                                     .action = actions[i % 4],
                                     .position = i + 1,
                                     .category = i % 6 == 5 ? RuleCategory::kSystem : RuleCategory::kMain,
                                     .connection = List{ListItem{CodableRef(conn)}},
                                     .application = a.path == std::string("*") ? "" : a.path});
    // The created stamps step 3600 apart from one fixed base.
    rule->setCreated(1765000000 + i * 3600);
    rule->setUniqueId(0x1000 + i);
    rule->setRuleId(i + 1);
    // Rules with i % 3 == 2 get no count or last-match value, so their cells stay empty. For
    // example, i = 3 gets a count of 51 (3 * 17 % 500).
    if (i % 3 != 2) {
        rule->setMatchCount(i * 17 % 500);
        rule->setObject(Value{std::uint32_t{1765800000 + i * 977}}, "last_match_sec");
    }
    if (i == 9) rule->setMWLRuleId(1);
    return rule;
}

// A rule window filled as a listing of count rules fills it, shown at a fixed size.
inline void fillWithSamples(RuleEditorController& editor, std::uint32_t count = 36) {
    // Each rule arrives as a successful rule-select message with arg1 = i + 1, passed through
    // dispatchRuleChange as a listing would deliver it.
    for (std::uint32_t i = 0; i < count; ++i) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setAct1(Act1::kRule);
        m->setAct2(Act2::kSelect);
        m->setAct3(Act3::kSuccess);
        m->setArg1(i + 1);
        editor.dispatchRuleChange(std::make_shared<RuleTrans>(m, sampleRule(i)));
    }
    // The test checks the grabbed image against this size. Row 2 is selected, and processEvents
    // lets the window lay out and paint before any grab.
    editor.ruleWindow()->resize(900, 560);
    editor.ruleWindow()->show();
    editor.ruleTable()->selectRow(2);
    QApplication::processEvents();
}

// Grabs whatever the window shows now, so call it after fillWithSamples.
inline QImage picture(RuleEditorController& editor) { return editor.ruleWindow()->grab().toImage(); }

}  // namespace tarvelle::screens
