#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/TarvelleProc.h"

namespace tarvelle {

// What happened to one watched process since the last wait. An exit ends the
// watch; a fork leaves it in place.
struct ProcEvent {
    bool exited = false;
    bool forked = false;
    std::shared_ptr<TarvelleProc> record;  // what the watch was registered with
};

// Where fork reports come from.
enum class ForkSource { None, Connector, Polling, Fake };
const char* forkSourceName(ForkSource source);

// Watches processes for exit and fork. Each registration holds its record
// until the exit is reported. add() may run on one thread while wait() runs on
// another; wake() ends a wait at once from any thread.
class ProcessWatcher {
public:
    virtual ~ProcessWatcher() = default;
    // Registers (or replaces) the watch of pid; false when the process cannot
    // be watched, e.g. it has already been reaped.
    virtual bool add(std::uint32_t pid, std::shared_ptr<TarvelleProc> record) = 0;
    // Waits up to timeout for events (at most maxEvents); none when the wait failed.
    virtual std::optional<std::vector<ProcEvent>> wait(std::chrono::milliseconds timeout, std::size_t maxEvents) = 0;
    virtual void wake() = 0;
    virtual ForkSource forkSource() const = 0;
};

// pidfd_open + epoll for exits. Forks come from the netlink process connector
// when it is allowed to report here, otherwise from the children lists in
// /proc, read once per pollPeriod; where neither exists forks go unseen.
class LinuxProcessWatcher : public ProcessWatcher {
public:
    struct Options {
        bool useConnector = true;
        std::chrono::milliseconds pollPeriod{2000};
        std::chrono::milliseconds connectorProbe{300};  // wait for the connector's acknowledgement
    };
    // None when epoll or the wake-up descriptor cannot be made.
    static std::unique_ptr<LinuxProcessWatcher> open(const Options& options);
    ~LinuxProcessWatcher() override;

    bool add(std::uint32_t pid, std::shared_ptr<TarvelleProc> record) override;
    std::optional<std::vector<ProcEvent>> wait(std::chrono::milliseconds timeout, std::size_t maxEvents) override;
    void wake() override;
    ForkSource forkSource() const override { return mSource; }

    // Whether /proc offers children lists here.
    static bool childrenListsAvailable();

private:
    struct Watch {
        int pidfd = -1;
        std::uint64_t serial = 0;
        std::shared_ptr<TarvelleProc> record;
        std::set<std::uint32_t> children;  // polling: the children seen last pass
    };
    explicit LinuxProcessWatcher(const Options& options);
    struct Batch;
    bool openConnector();
    void readConnector(Batch& out);
    void pollChildren(Batch& out);
    static std::set<std::uint32_t> childrenOf(std::uint32_t pid);
    void closeWatch(Watch& w);

    Options mOptions;
    ForkSource mSource = ForkSource::None;
    int mEpoll = -1;
    int mWake = -1;
    int mConnector = -1;
    std::chrono::steady_clock::time_point mNextPoll;

    std::mutex mLock;  // guards mWatches and mNextSerial
    std::map<std::uint32_t, Watch> mWatches;
    std::map<std::uint64_t, std::uint32_t> mPidBySerial;
    std::uint64_t mNextSerial = 1;
};

// A watcher the tests drive: registrations are recorded, events are injected.
class FakeProcessWatcher : public ProcessWatcher {
public:
    bool add(std::uint32_t pid, std::shared_ptr<TarvelleProc> record) override;
    std::optional<std::vector<ProcEvent>> wait(std::chrono::milliseconds timeout, std::size_t maxEvents) override;
    void wake() override;
    ForkSource forkSource() const override { return ForkSource::Fake; }

    void refuse(std::uint32_t pid);  // add() of this pid fails
    void exit(std::uint32_t pid);
    void fork(std::uint32_t pid);
    void report(ProcEvent ev);  // any event, e.g. the exit of a registration since replaced
    void failWaits();  // the next wait reports failure
    std::vector<std::uint32_t> watched();
    std::shared_ptr<TarvelleProc> registration(std::uint32_t pid);  // null when none
    std::size_t waits();

private:
    void push(std::uint32_t pid, bool exited);

    std::mutex mLock;
    std::condition_variable mChanged;
    std::map<std::uint32_t, std::shared_ptr<TarvelleProc>> mWatches;
    std::set<std::uint32_t> mRefused;
    std::vector<ProcEvent> mPending;
    bool mWoken = false;
    bool mFail = false;
    std::size_t mWaits = 0;
};

}  // namespace tarvelle
