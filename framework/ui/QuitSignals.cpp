/*
 * A self-pipe carries SIGTERM and SIGINT from the handler into the event loop. The handler writes
 * the signal number as one byte to the write end. A QSocketNotifier on the read end, owned by the
 * application object, drains the pipe and runs the orderly quit on the main thread.
 */
#include "ui/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

std::atomic<bool> gSignalRcvd {false};
// Both ends stay -1 until install() creates the pipe; a read end of 0 or more makes any later
// install() return false.
int gPipe[2] = {-1, -1};

// Async-signal-safe: a fixed line, the pipe and _exit only.
void signalHandleExit(int sig) {
    const int saved = errno;
    char line[64] = "signal_handle_exit().. caught a signal, ";
    std::size_t n = 0;
    while (line[n]) ++n;
    char digits[12];
    int d = 0;
    // Digits come out least significant first and are copied back reversed; the d == 0 test gives
    // signal 0 one digit. For 15 this stores '5','1' and appends "15".
    for (unsigned v = static_cast<unsigned>(sig); d == 0 || v; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    while (d) line[n++] = digits[--d];
    line[n++] = '\n';
    (void)!::write(STDOUT_FILENO, line, n);
    // exchange returns the previous flag, so only the first signal writes to the pipe.
    if (gSignalRcvd.exchange(true)) ::_exit(255);
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(gPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool QuitSignals::install(std::function<void()> orderlyQuit) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || gPipe[0] >= 0) return false;
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        diag("QuitSignals::install", "pipe2 failed");
        return false;
    }
    auto* notifier = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [quit = std::move(orderlyQuit)] {
        unsigned char drained[16];
        // The read end is non-blocking, so this loop empties every queued byte and stops when read
        // returns -1.
        while (::read(gPipe[0], drained, sizeof drained) > 0) {
        }
        try {
            if (quit)
                quit();
            else
                QCoreApplication::quit();
        } catch (const std::exception& e) {
            diag("QuitSignals", "orderly quit failed: %s", e.what());
        } catch (...) {
            diag("QuitSignals", "orderly quit failed");
        }
    });
    struct sigaction action {};
    action.sa_handler = signalHandleExit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT})
        if (::sigaction(sig, &action, nullptr) != 0) {
            diag("QuitSignals::install", "sigaction failed");
            return false;
        }
    return true;
}

bool QuitSignals::received() { return gSignalRcvd; }

}  // namespace tarvelle
