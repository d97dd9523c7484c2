// The rule edit sheet on each of its tabs, open for a sample Ask rule. The
// sheet belongs to its controller, so what is handed out is its picture.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTabWidget>
#include <QTreeView>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorScreen.h"
#include "RuleSheet.h"
#include "ScreenRegistry.h"
#include "records/TarvelleIntf.h"

namespace {

using namespace tarvelle;

RuleRef sheetSample() {
    // Sample rule 3 gets fixed ids, the Ask action, and an extra entry on each list so every tab
    // of the sheet has something to show.
    RuleRef r = screens::sampleRule(3);
    r->setUniqueId(0x3000);
    r->setRuleId(40);
    r->setAction(RuleAction::kAsk);
    r->setInterface(std::string("#wired"));
    r->setLogging(RuleFlag::kOn);
    r->setStats(RuleFlag::kOn);
    r->setStatFreq(60);
    r->setMatchCount(128);
    r->setMWLRuleId(0x2201);
    auto dns = std::make_shared<TarvelleConn>();
    dns->setEnabled(RuleFlag::kOn);
    dns->setEndpoint(ConnEndpoint::kRemote);
    dns->setDirection(ConnDirection::kOutgoing);
    dns->setProtocol(ConnProtocol::kUdp);
    auto addr = std::make_shared<TarvelleAddr>();
    addr->setStringValue("192.168.1.1");
    dns->setAddr(addr);
    dns->setPort(std::make_shared<TarvellePort>(53, 53));
    // The rule's connections are copied, the new entry is appended, and the longer list is stored
    // back; the application list below is extended the same way.
    List conns = *r->connection();
    conns.emplace_back(CodableRef(dns));
    r->setConnection(conns);
    // One application entry holding two program paths.
    auto chain = std::make_shared<TarvelleAppl>();
    chain->setEnabled(RuleFlag::kOn);
    chain->setAppls(List{ListItem{std::string("/opt/Tool.app/Contents/Linux/tool")},
                         ListItem{std::string("/usr/bin/python3.11")}});
    List appls = *r->application();
    appls.emplace_back(CodableRef(chain));
    r->setApplication(appls);
    auto alice = std::make_shared<TarvelleUser>();
    alice->setUid(1000);
    alice->setEnabled(RuleFlag::kOn);
    // setUser replaces the user list with this single entry for uid 1000.
    r->setUser(List{ListItem{CodableRef(alice)}});
    auto sound = std::make_shared<TarvelleRuleAction>();
    sound->setAction(TarvelleRuleAction::kTypeSound);
    sound->setEnabled(RuleFlag::kOn);
    sound->setData("Tink");
    auto alert = std::make_shared<TarvelleRuleAction>();
    alert->setAction(TarvelleRuleAction::kTypeAlert);
    alert->setEnabled(RuleFlag::kOn);
    // Two rule actions: a sound carrying the data "Tink", and an alert.
    r->setRaction(List{ListItem{CodableRef(sound)}, ListItem{CodableRef(alert)}});
    return r;
}

QWidget* sheetPicture(int tab) {
    // No kernel here: the start-up alert is recorded, and the defaults are private.
    test::AlertsAndDefaults defaults;
    Tarvelle client(test::fastSettings());
    test::TestHost host(client);
    RuleEditorController editor(host);
    editor.awakeFromNib();
    // Two interfaces go in before the sheet opens, each with a full name such as "enp3s0
    // (network)".
    for (const char* name : {"enp3s0", "wlp2s0"}) {
        auto i = std::make_shared<TarvelleIntf>();
        i->setName(std::string(name));
        i->setObject(Value{std::string(name) + " (network)"}, "fullname");
        editor.applyIntf(std::make_shared<IntfTrans>(std::make_shared<TarvelleMesg>(), i));
    }
    screens::fillWithSamples(editor, 8);
    const RuleRef sample = sheetSample();
    // The sample is handed to the editor as a successful rule select reply, so it enters the rule
    // source the way a loaded rule does; its row is then looked up and the sheet opened on it.
    auto m = std::make_shared<TarvelleMesg>();
    m->setAct1(Act1::kRule);
    m->setAct2(Act2::kSelect);
    m->setAct3(Act3::kSuccess);
    editor.dispatchRuleChange(std::make_shared<RuleTrans>(m, sample));
    editor.tableViewShouldEditTableColumn(editor.ruleSource().rowOfRule(sample));
    RuleSheet* sheet = editor.ruleSheet();
    // Tabs 0 to 4 are options, connections, applications, users and actions, as the screens below
    // name them.
    sheet->tabs()->setCurrentIndex(tab);
    sheet->applOutline()->expandAll();
    sheet->resize(680, 500);
    // Several passes of the event loop, so work posted during one pass is handled by a later one
    // before the grab.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    auto* shot = new QLabel;
    shot->setObjectName(QStringLiteral("mRulePnl"));
    shot->setWindowTitle(sheet->windowTitle());
    shot->setPixmap(sheet->grab());
    shot->setFixedSize(shot->pixmap().size());
    // The picture is taken before the sheet is cancelled; only the label leaves this function.
    sheet->done(RuleSheet::kCancel);
    return shot;
}

}  // namespace

// Each screen opens a fresh editor on the same sample and differs only in the tab shown.
TARVELLE_SCREEN("policydesk-sheet-options") { return sheetPicture(0); }
TARVELLE_SCREEN("policydesk-sheet-connections") { return sheetPicture(1); }
TARVELLE_SCREEN("policydesk-sheet-applications") { return sheetPicture(2); }
TARVELLE_SCREEN("policydesk-sheet-users") { return sheetPicture(3); }
TARVELLE_SCREEN("policydesk-sheet-actions") { return sheetPicture(4); }
