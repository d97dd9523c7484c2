// An application whose orderly quit is observable:
//   quit-signals-child fast   the orderly quit ends the loop with status 0
//   quit-signals-child slow   the orderly quit takes long (a second signal
//                             must still end the process)
// It says "ready" once the signals are installed, "orderly quit" when the
// orderly quit starts.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "ui/QuitSignals.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool slow = argc > 1 && std::strcmp(argv[1], "slow") == 0;
    tarvelle::QuitSignals::install([slow] {
        std::printf("orderly quit\n");
        std::fflush(stdout);
        if (slow) ::sleep(30);  // saving, stopping the client...
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}
