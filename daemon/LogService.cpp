// The connection logs: the log handler rule whose events become lines in the
// per-rule day files, and the service that reads a day file back, newest
// line first, for whoever asks through the kernel.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"
#include "daemon/LogReader.h"
#include "daemon/LogService.h"
#include "daemon/ServiceWait.h"
#include "records/TarvelleLogr.h"
#include "records/TarvelleSock.h"

namespace tarvelle {

namespace {

// Only the end of the file is served as a start position.
// Requests waiting for the reader; more are answered as not served.
constexpr std::size_t kPendingReads = 64;

// Owns one descriptor and closes it when the scope ends, so every early refuse() in serveLogRead
// releases the file; a negative fd from a failed open is left alone.
struct FileDescriptor {
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    const int fd;
};

// Loops pread until len bytes are in out, retrying on EINTR; a zero read (end of file before len)
// or any other error answers false, which ends readLogBackward's reading. pread leaves the file
// offset alone, so the offset comes only from the caller.
bool readFully(int fd, std::uint64_t offset, std::size_t len, std::string& out) {
    out.resize(len);
    std::size_t got = 0;
    while (got < len) {
        const ssize_t r = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Each reply gets its own TarvelleLogr built from the request's values, so setting data on one
// reply never changes another reply or the request; a request without a Logr body gives an empty
// one.
std::shared_ptr<TarvelleLogr> bodyCopy(const TransRef& request) {
    if (auto body = std::dynamic_pointer_cast<TarvelleLogr>(request->body()))
        return std::make_shared<TarvelleLogr>(body->values());
    return std::make_shared<TarvelleLogr>();
}

}  // namespace

// mSelf wraps this with a deleter that does nothing, so handing it to the client as the callback
// object never deletes the service.
ConnectionLogService::ConnectionLogService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop)
    : mClient(client),
      mRequests(client),
      mSettings(settings),
      mStop(std::move(stop)),
      mSelf(this, [](void*) {}),
      mLogrFhCache(static_cast<std::size_t>(settings.logHandles)) {}

// Joins the reader before the members it uses are destroyed.
ConnectionLogService::~ConnectionLogService() { stopLogReads(); }

void ConnectionLogService::dropConnection() {
    {
        // Log reads of the old connection queue nothing more from here on.
        std::lock_guard guard(mLogReadLock);
        // Raising the epoch under the same lock queueLogReply checks it under means no reply of
        // the old connection is queued after this point; requests not yet taken are dropped.
        ++mConnEpoch;
        mLogReads.clear();
    }
    // Wakes a reply that is pausing for queue room, so it sees the new epoch without sitting out
    // its whole gap.
    mPause.notify_all();
}

RuleRef ConnectionLogService::logHandlerRule() {
    return TarvelleRule::handlerRule(RuleCall::kLog, RulePosition::kEnd);
}

bool ConnectionLogService::registerLogrHandler() {
    RuleRef rule = logHandlerRule();
    rule->ensureIdentity();
    mRequests.insertRule(rule, self(), Transaction::selector(&ConnectionLogService::connLogrCallback), nullptr);
    {
        std::lock_guard guard(mLogReadLock);
        // The reader starts once and never after stopLogReads; registering again on a new
        // connection reuses the running thread.
        if (!mLogReadThread.joinable() && !mLogReadsStopped) mLogReadThread = std::jthread([this] { logReadLoop(); });
    }
    // Registered after the reader starts, since connLogrHandlerCallback refuses every request
    // while no reader thread is joinable.
    mRequests.insertLogrHandler(self(), Transaction::selector(&ConnectionLogService::connLogrHandlerCallback));
    return true;
}

// ---- log writer -----------------------------------------------------------------

std::shared_ptr<LogrFh> ConnectionLogService::connLogrFileHandle(const std::string& dirName,
                                                                 const std::string& dayName) {
    return mLogrFhCache.fileHandle(dirName, dayName);
}

void ConnectionLogService::connLogrCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received->mesg();
    const auto sock = std::dynamic_pointer_cast<TarvelleSock>(received->body());
    if (!m || !sock) return;
    sock->resolveApplication();
    // A lost event is not reported: the next one tries again.
    mLogrFhCache.write(LogEvent{m->arg1(), m->arg2(), m->arg3(), m->arg4(), m->arg5()}, *sock);
}

// ---- log read service -------------------------------------------------------------

void ConnectionLogService::connLogrHandlerCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received->mesg();
    // Also the answer to the handler's own registration.
    if (!m || m->act3() != Act3::kRequest) return;
    {
        std::lock_guard guard(mLogReadLock);
        // A request is queued only while the reader runs and fewer than kPendingReads (64) wait;
        // the 65th is answered at once on the processor thread with an end-of-log reply carrying
        // the request's own message values.
        if (!mLogReadsStopped && mLogReadThread.joinable() && mLogReads.size() < kPendingReads) {
            mLogReads.push_back(received);
            mLogReadWake.notify_one();
            return;
        }
    }
    auto failed = std::make_shared<TarvelleMesg>(m->values());
    failed->setAct3(Act3::kEndOfLog);
    try {
        // An exception from queuing is only logged, so the callback returns to the processor
        // thread either way.
        mClient.addTransToSendQueue(std::make_shared<EasyTrans>(failed, received->serializeBody()));
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::connLogrHandlerCallback", "%s %s", e.name().c_str(), e.reason().c_str());
    }
}

void ConnectionLogService::logReadLoop() {
    for (;;) {
        TransRef request;
        std::uint64_t epoch = 0;
        {
            std::unique_lock guard(mLogReadLock);
            // Stop is tested before the queue, so requests still waiting when stop is set are
            // never served.
            mLogReadWake.wait(guard, [this] { return mLogReadsStopped || !mLogReads.empty(); });
            if (mLogReadsStopped) return;
            request = std::move(mLogReads.front());
            mLogReads.pop_front();
            // The epoch is read together with the request under one lock, so a request taken just
            // before dropConnection carries the old epoch and its replies are dropped.
            epoch = mConnEpoch.load();
        }
        try {
            serveLogRead(request, epoch);
        } catch (const std::exception& e) {
            diag("TarvelleDaemon::connLogrHandlerCallback", "%s", e.what());
        }
    }
}

void ConnectionLogService::stopLogReads() {
    {
        std::lock_guard guard(mLogReadLock);
        mLogReadsStopped = true;
        mLogReads.clear();
    }
    mLogReadWake.notify_all();
    // Skips the join when called on the reader thread itself, since joining its own thread would
    // throw.
    if (mLogReadThread.joinable() && mLogReadThread.get_id() != std::this_thread::get_id()) mLogReadThread.join();
}

bool ConnectionLogService::queueLogReply(const TransRef& reply, std::uint64_t epoch) {
    const auto deadline = std::chrono::steady_clock::now() + mSettings.queueRoomWait;
    for (;;) {
        try {
            // The epoch check and the queuing both happen under mLogReadLock, which dropConnection
            // takes to raise the epoch.
            std::lock_guard guard(mLogReadLock);
            if (mConnEpoch.load() != epoch) return false;
            mClient.addTransToSendQueue(reply);
            return true;
        } catch (const AddTransException&) {
            // The queue is full: wait for room below.
        }
        // Gives up at the deadline or when pauseUnlessStopped answers true; otherwise tries again
        // after a pause of queueRoomGap.
        if (std::chrono::steady_clock::now() >= deadline ||
            pauseUnlessStopped(mPauseLock, mPause, mStop, mSettings.queueRoomGap))
            return false;
    }
}

void ConnectionLogService::serveLogRead(const TransRef& request, std::uint64_t epoch) {
    const MesgRef& m = request->mesg();
    const auto refuse = [&] {
        auto failed = std::make_shared<TarvelleMesg>(m->values());
        failed->setAct3(Act3::kEndOfLog);
        queueLogReply(std::make_shared<EasyTrans>(failed, request->serializeBody()), epoch);
    };
    // arg1 and arg2 name the rule folder and arg3 the day file's time; both folder words 0, or a 0
    // time, is refused.
    if ((m->arg1() == 0 && m->arg2() == 0) || m->arg3() == 0) return refuse();
    const std::string dirName = logDirName(m->arg1(), m->arg2());
    const std::string dayName = logDayFileName(static_cast<std::time_t>(m->arg3()));
    if (dayName.empty()) return refuse();
    const FileDescriptor file(::open((Paths::logsDir() + "/" + dirName + "/" + dayName).c_str(), O_RDONLY | O_CLOEXEC));
    // Only kLogFromEnd is served as the start position in arg4; anything else is refused once the
    // file has opened.
    if (file.fd < 0 || m->arg4() != kLogFromEnd) return refuse();

    // The size under the writer's lock, so a line being appended is either
    // whole in it or not at all.
    struct stat st {};
    {
        const auto fh = mLogrFhCache.cached(dirName, dayName);
        std::unique_lock<std::mutex> writer;
        // Without a cached handle no writer of this file is open here, so the size is taken
        // without a lock.
        if (fh) writer = std::unique_lock(fh->mLock);
        if (::fstat(file.fd, &st) != 0) return refuse();
    }

    // Turns false once a reply could not be queued; readAt then fails, readLogBackward stops and
    // later blocks are dropped.
    bool sending = true;
    const auto dataReply = [&](std::string&& block) {
        if (!sending) return;
        auto body = bodyCopy(request);
        body->setData(std::move(block));
        sending = queueLogReply(std::make_shared<LogrTrans>(std::make_shared<TarvelleMesg>(m->values()), body), epoch);
    };
    const LogReadAt readAt = [&](std::uint64_t offset, std::size_t len, std::string& out) {
        // A stop request also makes reads fail, ending a long read early.
        return sending && !mStop.stop_requested() && readFully(file.fd, offset, len, out);
    };
    // arg5 is the number of lines asked for.
    std::string rest = readLogBackward(readAt, static_cast<std::uint64_t>(st.st_size), m->arg5(), dataReply);
    ::syslog(LOG_NOTICE, "%s.. [buff length] = %d", "-[TarvelleDaemon connLogrHandlerCallback:]",
             static_cast<int>(rest.size()));
    // The last block goes out even when it is below blockLimit.
    if (!rest.empty()) dataReply(std::move(rest));
    if (!sending) diag("TarvelleDaemon::connLogrHandlerCallback", "the send queue stayed full, the read was cut short");

    auto end = std::make_shared<TarvelleMesg>();  // a fresh transaction id
    end->setAct1(m->act1());
    end->setAct2(m->act2());
    end->setAct3(Act3::kEndOfLog);
    end->setArg1(m->arg1());
    end->setArg2(m->arg2());
    end->setArg3(m->arg3());
    end->setArg4(m->arg4());
    end->setArg5(m->arg5());
    // The viewer knows the end by its empty text.
    auto body = bodyCopy(request);
    body->setData(std::string());
    // The end reply is queued even after a cut-short read, unless the connection's epoch changed
    // or the queue stays full.
    queueLogReply(std::make_shared<LogrTrans>(end, body), epoch);
}

}  // namespace tarvelle
