// The rule editor window's picture: drawn with sample rules; written out when
// POLICYDESK_PICTURE names a file.
#include <gtest/gtest.h>

#include <QImage>

#include "support/PolicydeskTestSupport.h"
#include "RuleEditorScreen.h"

using namespace tarvelle;
using namespace tarvelle::test;

TEST(RuleEditorScreen, DrawsTheWindowWithSampleRules) {
    AlertsAndDefaults defaults;
    Tarvelle client(fastSettings());
    TestHost host(client);
    RuleEditorController editor(host);
    editor.awakeFromNib();
    screens::fillWithSamples(editor);
    EXPECT_EQ(editor.ruleSource().rowCount(), 36);
    const QImage image = screens::picture(editor);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(900, 560));
    if (const QByteArray path = qgetenv("POLICYDESK_PICTURE"); !path.isEmpty()) {
        EXPECT_TRUE(image.save(QString::fromLocal8Bit(path)));
    }
}
