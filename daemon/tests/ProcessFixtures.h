// A child that forks once when told to, for the process watch's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvelle::test {

// The child waits for a byte, forks a grandchild that lives until the test's
// end, then waits for its own end. Only async-signal-safe calls after fork.
class ForkingChild {
public:
    ForkingChild() {
        if (::pipe2(mGo, O_CLOEXEC) != 0 || ::pipe2(mHold, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        mPid = ::fork();
        if (mPid < 0) throw std::runtime_error("fork failed");
        if (mPid == 0) {
            ::close(mGo[1]);
            ::close(mHold[1]);
            char c;
            if (::read(mGo[0], &c, 1) == 1 && ::fork() == 0) {
                while (::read(mHold[0], &c, 1) > 0) {
                }
                ::_exit(0);
            }
            while (::read(mHold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(mGo[0]);
        ::close(mHold[0]);
    }
    ~ForkingChild() {
        end();
        if (mGo[1] >= 0) ::close(mGo[1]);
        reap();
    }
    ForkingChild(const ForkingChild&) = delete;
    ForkingChild& operator=(const ForkingChild&) = delete;

    pid_t pid() const { return mPid; }
    void forkNow() {
        const char c = 'f';
        (void)!::write(mGo[1], &c, 1);
    }
    // Ends child and grandchild (the hold pipe closes); the child is not reaped
    // until the destructor, so its exit is seen before its pid can be reused.
    void end() {
        if (mHold[1] >= 0) ::close(mHold[1]);
        mHold[1] = -1;
    }

private:
    void reap() {
        if (mPid <= 0) return;
        int status;
        while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }

private:
    int mGo[2] = {-1, -1};
    int mHold[2] = {-1, -1};
    pid_t mPid = -1;
};

}  // namespace tarvelle::test
