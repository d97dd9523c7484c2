#include <gtest/gtest.h>

#include <QApplication>

#include "support/PrivateSettings.h"

// One application object for every test; listing the tests needs none.
// Settings go to a private folder.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    tarvelle::test::PrivateSettings settings;
    return RUN_ALL_TESTS();
}
