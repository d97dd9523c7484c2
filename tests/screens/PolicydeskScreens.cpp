// The rule editor window with a few dozen sample rules. The window belongs to
// its controller, so what is handed out is its picture.
#include <QLabel>
#include <QPixmap>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorScreen.h"
#include "ScreenRegistry.h"

TARVELLE_SCREEN("policydesk-rule-window") {
    using namespace tarvelle;
    // No kernel here: the start-up alert is recorded, and the defaults are private.
    test::AlertsAndDefaults defaults;
    Tarvelle client(test::fastSettings());
    test::TestHost host(client);
    RuleEditorController editor(host);
    editor.awakeFromNib();
    screens::fillWithSamples(editor);
    auto* shot = new QLabel;
    shot->setObjectName(QStringLiteral("mRuleWin"));
    shot->setWindowTitle(editor.ruleWindow()->windowTitle());
    shot->setPixmap(QPixmap::fromImage(screens::picture(editor)));
    shot->setFixedSize(shot->pixmap().size());  // whole, whatever the offscreen screen's size
    return shot;
}
