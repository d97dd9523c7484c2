// Tests that use the session bus run on a private bus of their own: without
// one, the program starts itself again under dbus-run-session. Listing the
// tests needs neither a bus nor an application object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!std::getenv("TARVELLE_PRIVATE_BUS")) {
        ::setenv("TARVELLE_PRIVATE_BUS", "1", 1);
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = '\0';
        std::vector<std::string> args {"dbus-run-session", "--", self};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        // gtest has taken its own flags out of argv: hand the filter on.
        args.push_back("--gtest_filter=" + GTEST_FLAG_GET(filter));
        std::vector<char*> raw;
        for (std::string& a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        ::execvp(raw[0], raw.data());
        std::perror("dbus-run-session");
        return 1;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
