// The menu-bar agent's alert, filled from a sample held connection.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QRadioButton>

#include "ScreenRegistry.h"
#include "menubar/AlertTexts.h"
#include "menubar/AlertWindow.h"
#include "menubar/MenubarController.h"
#include "client/Tarvelle.h"

namespace {

using namespace tarvelle;
using namespace tarvelle::menubar;

// listener: a program listening on 0.0.0.0 port 0, which cannot be
// remembered as such, while an automatic answer counts down.
QWidget* alertWindow(bool details, bool listener = false) {
    // Address values are given as the sock stores them; a listener gets local address and port 0.
    ValueMap v;
    v["proto"] = std::uint32_t(6);
    v["local_addr"] = std::uint32_t(listener ? 0 : 0xC0A8010A);
    v["local_port"] = std::uint32_t(listener ? 0 : 51234);
    v["remote_addr"] = std::uint32_t(0x5DB8D822);
    v["remote_port"] = std::uint32_t(443);
    // A listener has no remote name, so its alert shows no host.
    if (!listener) v["remote_name"] = std::string("example.com");
    v["interface"] = std::string("wlan0");
    v["direction"] = std::uint32_t(listener ? SockDir::kListener : SockDir::kOutgoing);
    v["pid"] = std::uint32_t(4242);
    v["uid"] = std::uint32_t(1000);
    v["proc_path"] = std::string("/usr/bin/curl");
    TarvelleSock sock(v);
    sock.setLocation("Los Angeles, CA, US");
    // The account map is keyed by the uid as text, so "1000" matches the sock's uid and the owner
    // can be filled in.
    auto users = std::make_shared<AccountMap>();
    (*users)["1000"] = AccountEntry{"ada", "Ada Lovelace", 1000};
    // alertView turns the sock, the accounts and the lookup preferences into the strings the
    // labels take.
    const AlertView view = alertView(sock, users, LookupPrefs{}, 0, 3);

    auto* w = new AlertWindow;
    const auto set = [](QLabel* l, const std::string& s) { l->setText(QString::fromStdString(s)); };
    set(w->mAlertCountTxt, view.count);
    set(w->mAlertMessageTxt, view.message);
    set(w->mAlertApplicationTxt, view.application);
    set(w->mAlertProcessTxt, view.process);
    set(w->mAlertOwnerTxt, view.owner);
    set(w->mAlertAddressTxt, view.address);
    set(w->mAlertHostTxt, view.host);
    set(w->mAlertPortTxt, view.port);
    set(w->mAlertInterfaceTxt, view.interface);
    set(w->mAlertLocationTxt, view.location);
    w->mAlertRememberQuitBtn->setText(QString::fromStdString(view.quitTitle));
    w->mAlertRememberForeverBtn->setChecked(true);
    // rememberable gives what this sock allows to be remembered; rememberedChoice fits a request
    // for Forever with all three flags to those limits, and the result sets the check boxes while
    // the limits decide which are enabled.
    const Rememberable limits = rememberable(sock);
    const RememberChoice chosen = rememberedChoice({RememberChoice::Option::Forever, true, true, true}, limits);
    set(w->mAlertRememberDescTxt, rememberDescription(sock, chosen));
    w->mAlertRememberAddrBtn->setChecked(chosen.addr);
    w->mAlertRememberAddrBtn->setEnabled(limits.addr);
    w->mAlertRememberPortBtn->setChecked(chosen.port);
    w->mAlertRememberPortBtn->setEnabled(limits.port);
    set(w->mAlertRememberNoteTxt, limits.reason);
    // The note is shown only when the limits give a reason.
    w->mAlertRememberNoteTxt->setVisible(!limits.reason.empty());
    // The countdown text is set by hand and only for the listener sample.
    if (listener) {
        w->mAlertAutoAnswerTxt->setText(QStringLiteral("Automatic answer (Allow) in 24 s"));
        w->mAlertAutoAnswerTxt->show();
    }
    // Details add the two extra boxes before the size is fitted.
    if (details) {
        w->mAlertDetailsBox->show();
        w->mAlertDescBox->show();
    }
    // Fitted after the shows and hides above, so the size matches the parts that are visible.
    w->adjustSize();
    return w;
}

// One agent for the preference window and the status menu, never started.
MenubarController& agent() {
    // Static, so one client and one controller are made once and shared by the preference, status
    // menu and about screens; the controller is parented to the application and awakeFromNib is
    // never called.
    static Tarvelle client;
    static QPointer<MenubarController> controller = new MenubarController(client, {}, qApp);
    return *controller;
}

}  // namespace

TARVELLE_SCREEN("menubar-preferences") {
    // adjustSize fits the window to its contents before it is handed out.
    QWidget* w = agent().prefWindow();
    w->adjustSize();
    return w;
}

TARVELLE_SCREEN("menubar-status-menu") {
    QMenu* menu = agent().statusMenu();
    menu->adjustSize();
    return menu;
}

TARVELLE_SCREEN("menubar-alert") { return alertWindow(false); }

TARVELLE_SCREEN("menubar-alert-details") { return alertWindow(true); }

TARVELLE_SCREEN("menubar-alert-listener") { return alertWindow(true, true); }

TARVELLE_SCREEN("menubar-about") {
    // The action shows the about box, which is then found among the top-level windows by its
    // objectName; nullptr if none has that name.
    agent().actionShowAboutBox();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("mAboutBox")) return w;
    return nullptr;
}

// The status item's image as panels show it: on a light and a dark panel,
// plain and highlighted (its menu open), at its size and enlarged to look at.
TARVELLE_SCREEN("menubar-status-item") {
    const QIcon icon = MenubarController::statusItemImage();
    auto* w = new QWidget;
    auto* grid = new QGridLayout(w);
    const struct {
        const char* panel;
        QColor background;
    } panels[] = {{"light panel", QColor(0xf2, 0xf2, 0xf2)}, {"dark panel", QColor(0x2b, 0x2b, 0x2b)}};
    int row = 0;
    for (const auto& p : panels) {
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Selected}) {
            // In the selected mode the highlight colour replaces the panel background.
            const QColor back = mode == QIcon::Selected ? QColor(0x30, 0x7c, 0xd6) : p.background;
            auto* caption = new QLabel(QStringLiteral("%1, %2").arg(QLatin1String(p.panel),
                                                                    mode == QIcon::Normal ? QStringLiteral("plain")
                                                                                          : QStringLiteral("menu open")));
            grid->addWidget(caption, row, 0);
            int col = 1;
            for (const int scale : {1, 8}) {
                auto* cell = new QLabel;
                cell->setAutoFillBackground(true);
                QPalette palette = cell->palette();
                palette.setColor(QPalette::Window, back);
                cell->setPalette(palette);
                // The icon is always taken at 16 by 16 and device ratio 1.0, then enlarged for
                // scale 8 to 128 by 128; each cell is 12 px larger, 28 or 140.
                const QPixmap pixmap = icon.pixmap(QSize(16, 16), 1.0, mode);
                cell->setPixmap(scale == 1 ? pixmap : pixmap.scaled(16 * scale, 16 * scale));
                cell->setAlignment(Qt::AlignCenter);
                cell->setFixedSize(16 * scale + 12, 16 * scale + 12);
                grid->addWidget(cell, row, col++);
            }
            ++row;
        }
    }
    w->adjustSize();
    return w;
}
