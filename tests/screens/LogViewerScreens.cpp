// The rule editor's log viewer after a Pull: a day of sample lines as the
// daemon writes them, newest first.
#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QTableView>
#include <QVBoxLayout>

#include "LogrTableDataSource.h"
#include "support/PolicydeskTestSupport.h"
#include "RuleLogViewer.h"
#include "ScreenRegistry.h"
#include "records/TarvelleLogr.h"

TARVELLE_SCREEN("policydesk-log-viewer") {
    using namespace tarvelle;
    // Keeps the defaults private and records alerts for the life of this screen.
    test::AlertsAndDefaults defaults;
    // Not connected: the read waits in the send queue and the replies are handed in.
    Tarvelle client(test::fastSettings());
    LogrTableDataSource model;
    RuleLogViewer viewer(client, model);
    RuleRef rule = test::editorRule(0x1c3);
    rule->setCreated(1765870000);
    viewer.reset(rule);
    // Pull issues the log read, and currentRead returns its transaction; each reply below copies
    // that transaction's tran so the viewer takes it as an answer to this read.
    viewer.actionLoggingPull();
    const TransRef read = viewer.currentRead();

    struct Sample {
        const char* remote;
        std::uint32_t localPort;
        const char* event;
        const char* app;
    };
    static const Sample samples[] = {
        {"192.168.1.10:443", 51834, "CONNECT", "/usr/bin/firefox"},
        {"192.168.1.10:443", 51834, "DETACH", "/usr/bin/firefox"},
        {"93.184.216.34:443", 49210, "CONNECT", "/usr/bin/curl"},
        {"192.168.1.10:8080", 50102, "CONNECT", "/opt/Tool.app/Contents/Linux/tool"},
        {"10.0.4.2:22", 43988, "CONNECT", "/usr/bin/ssh"},
        {"151.101.2.132:80", 41230, "CONNECT", "/usr/lib/apt/methods/http"},
    };
    // The text starts with a CRLF, and each line holds date, remote, local address, event and
    // program, tab-separated and ending in CRLF.
    std::string text = "\r\n";
    auto when = Utilities::Clock::time_point(std::chrono::seconds(1765891800));
    for (int i = 0; i < 24; ++i) {
        const Sample& s = samples[i % std::size(samples)];
        text += Utilities::dateToString(when) + "\t" + s.remote + "\t10.0.0.2:" + std::to_string(s.localPort + i) +
                "\t" + s.event + "\t" + s.app + "\r\n";
        when -= std::chrono::seconds(37 + i * 53);
    }
    // With data the reply is a LogrTrans carrying the text; without data it is a bare Transaction,
    // as the end-of-log reply is.
    auto reply = [&](std::uint32_t act3, std::optional<std::string> data) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(read->mesg()->tran());
        m->setAct1(Act1::kLog);
        m->setAct2(Act2::kSelect);
        m->setAct3(act3);
        if (!data) return TransRef(std::make_shared<Transaction>(m));
        auto l = std::make_shared<TarvelleLogr>();
        l->setData(*data);
        return TransRef(std::make_shared<LogrTrans>(m, l));
    };
    // The lines go in first, then the end-of-log reply that finishes the read.
    viewer.selectLogrCallback(reply(Act3::kSuccess, text));
    viewer.selectLogrCallback(reply(Act3::kEndOfLog, std::nullopt));

    // Framed as on the sheet's log tab.
    QWidget tab;
    auto* layout = new QVBoxLayout(&tab);
    layout->addWidget(&viewer);
    tab.resize(880, 460);
    tab.show();
    viewer.table()->selectRow(2);
    QApplication::processEvents();
    auto* shot = new QLabel;
    shot->setObjectName(QStringLiteral("mRuleLogViewer"));
    shot->setWindowTitle(QStringLiteral("Log"));
    shot->setPixmap(tab.grab());
    // viewer is a local destroyed after tab; left as tab's child it would be deleted by tab first
    // and then destroyed again.
    layout->removeWidget(&viewer);
    viewer.setParent(nullptr);
    // Fixed to the picture's size, so the label shows it whole.
    shot->setFixedSize(shot->pixmap().size());
    return shot;
}
