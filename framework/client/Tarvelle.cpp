#include "client/Tarvelle.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Diagnostics.h"
#include "client/Paths.h"
#include "client/TarvelleException.h"
#include "client/WireFraming.h"
#include "records/TarvelleSock.h"

namespace tarvelle {

// ---- Queues and semaphores --------------------------------------------------

class Tarvelle::Semaphore {
public:
    Semaphore(const std::string& name, const char* failure) {
        mSem = ::sem_open(name.c_str(), O_CREAT, 0700, 0);
        if (mSem == SEM_FAILED) throw SemaphoreOpenException(failure);
        // Only this process uses it: drop the name at once so nothing stays in /dev/shm.
        ::sem_unlink(name.c_str());
    }
    ~Semaphore() { ::sem_close(mSem); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void post() { ::sem_post(mSem); }
    // False only when waiting failed; a timeout is a normal wake-up. Waits are
    // bounded so a thread whose wake-up another run consumed still sees its stop flag.
    bool wait(std::chrono::milliseconds timeout) {
        timespec until{};
        ::clock_gettime(CLOCK_MONOTONIC, &until);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        until.tv_sec += static_cast<time_t>(ns / 1000000000 + (until.tv_nsec + ns % 1000000000) / 1000000000);
        until.tv_nsec = static_cast<long>((until.tv_nsec + ns % 1000000000) % 1000000000);
        while (::sem_clockwait(mSem, CLOCK_MONOTONIC, &until) != 0) {
            if (errno == ETIMEDOUT) return true;
            if (errno != EINTR) return false;
        }
        return true;
    }

private:
    sem_t* mSem;
};

class Tarvelle::TransQueue {
public:
    std::mutex lock;
    std::deque<TransRef> items;
};

// One connection and its two threads. Each run has its own stop flag, so a
// thread of an earlier run can never act on a later run's connection.
struct Tarvelle::Run {
    explicit Run(int fd, std::uint64_t gen) : socket(fd), generation(gen) {}
    ~Run() {
        for (std::thread* t : {&reader, &sender}) {
            if (!t->joinable()) continue;
            if (t->get_id() == std::this_thread::get_id())
                t->detach();  // only when a client is destroyed from its own callback
            else
                t->join();
        }
        if (socket >= 0) ::close(socket);
    }
    bool runs(std::thread::id id) const {
        return reader.get_id() == id || sender.get_id() == id;
    }
    std::atomic<bool> halt{false};  // mHault of this run
    const int socket;
    const std::uint64_t generation;
    // The reader also decodes and dispatches: callbacks run on it, one at a time.
    std::thread reader, sender;
    bool joining = false;  // a thread is joining this run's threads (under mLock)
};

// ---- Creation ---------------------------------------------------------------

Tarvelle::Tarvelle(ClientSettings settings)
    : mSettings(settings),
      mPaths(settings.processPath),
      mSendQueue(std::make_unique<TransQueue>()),
      mRecvQueue(std::make_unique<TransQueue>()) {
    initRandom();
    mSendSem = std::make_unique<Semaphore>(formatText("vt_send_queue_%d", static_cast<int>(::random())),
                                           "Failed to open send queue semaphore.");
    mRecvSem = std::make_unique<Semaphore>(formatText("vt_recv_queue_%d", static_cast<int>(::random())),
                                           "Failed to open receive queue semaphore.");
    mHandlers.reserve(1000);
}

Tarvelle::~Tarvelle() {
    stop();
    joinRetired();
    mRetired.clear();
    if (mControlSocket >= 0) ::close(mControlSocket);
}

namespace {

std::mutex gInstanceSettingsLock;
ClientSettings gInstanceSettings;
bool gInstanceMade = false;

ClientSettings takeInstanceSettings() {
    std::lock_guard guard(gInstanceSettingsLock);
    gInstanceMade = true;
    return gInstanceSettings;
}

}  // namespace

bool Tarvelle::setInstanceSettings(const ClientSettings& settings) {
    std::lock_guard guard(gInstanceSettingsLock);
    if (gInstanceMade) return false;
    gInstanceSettings = settings;
    return true;
}

Tarvelle& Tarvelle::getInstance() {
    // Made once even when two threads ask first; a failed creation is retried on the next call.
    static Tarvelle& instance = []() -> Tarvelle& {
        static Tarvelle client(takeInstanceSettings());
        client.setKernelLoader(KernelLoader::production());
        // Socket events name a process by id: fill in its executable while decoding.
        TarvelleSock::setPathLookup([](pid_t pid) -> std::optional<std::string> {
            return Tarvelle::getInstance().pidToPath(static_cast<std::int32_t>(pid));
        });
        return client;
    }();
    return instance;
}

bool Tarvelle::initRandom() {
    unsigned int seed = 0;
    ssize_t got;
    do {
        got = ::getrandom(&seed, sizeof seed, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof seed)) return false;
    ::srandom(seed);
    return true;
}

// ---- Connection ---------------------------------------------------------------

bool Tarvelle::connect() {
    const std::string path = Paths::controlSocket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        diag("Tarvelle::connect", "control socket path too long: %s", path.c_str());
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    if (mControlSocket >= 0) ::close(mControlSocket);
    mControlSocket = fd;
    return true;
}

bool Tarvelle::disconnect() {
    std::lock_guard guard(mLock);
    return disconnectLocked();
}

bool Tarvelle::disconnectLocked() {
    // A running connection is only shut down here: its descriptor is closed once
    // its threads have ended, so they never touch a number that was reused.
    if (mRun) ::shutdown(mRun->socket, SHUT_RDWR);
    if (mControlSocket >= 0) ::close(mControlSocket);
    mControlSocket = -1;
    return true;
}

void Tarvelle::setKernelLoader(std::shared_ptr<KernelLoader> loader) {
    std::lock_guard guard(mLoaderLock);
    mLoader = std::move(loader);
}

bool Tarvelle::loadKext(Authorization* auth) {
    std::shared_ptr<KernelLoader> loader;
    {
        std::lock_guard guard(mLoaderLock);
        loader = mLoader;
    }
    if (!loader) {
        diag("Tarvelle::loadKext", "no kernel loader set, cannot load the kernel peer");
        return false;
    }
    (void)auth;  // polkit keeps the right; nothing to pass on
    return loader->load();
}

bool Tarvelle::unloadKext(Authorization*) {
    std::shared_ptr<KernelLoader> loader;
    {
        std::lock_guard guard(mLoaderLock);
        loader = mLoader;
    }
    if (!loader) {
        diag("Tarvelle::unloadKext", "no kernel loader set, cannot unload the kernel peer");
        return false;
    }
    const bool ok = loader->unload();
    if (ok) delAllLocalTransHandlers();
    return ok;
}

void Tarvelle::setUnloadKextOnStop(bool unload) {
    std::lock_guard guard(mLock);
    mUnloadOnStop = unload;
}

// ---- Start and stop -----------------------------------------------------------

void Tarvelle::joinRetired() {
    // Joins outside the lock: a thread being joined may be in a callback that
    // calls start or stop. A run the caller belongs to is left for a later call.
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mLock);
    for (;;) {
        Run* pick = nullptr;
        bool busy = false;
        for (auto& run : mRetired) {
            if (run->runs(self)) continue;
            if (run->joining) {
                busy = true;
                continue;
            }
            pick = run.get();
            break;
        }
        if (pick) {
            pick->joining = true;
            lock.unlock();
            for (std::thread* t : {&pick->reader, &pick->sender})
                if (t->joinable()) t->join();
            lock.lock();
            std::erase_if(mRetired, [pick](const std::unique_ptr<Run>& r) { return r.get() == pick; });
            mJoined.notify_all();
        } else if (busy) {
            mJoined.wait(lock);
        } else {
            return;
        }
    }
}

bool Tarvelle::start(Authorization* auth) {
    if (mStarted) return true;
    // The previous runs' threads end before new ones start, so two readers never share a stream.
    joinRetired();
    std::unique_lock lock(mLock);
    if (mRun) return true;

    mUnloadOnStop = false;
    try {
        mPaths.start();
    } catch (const TarvelleException& e) {
        diag("Tarvelle::start", "%s", e.reason().c_str());
        return false;
    }
    if (!connect()) {
        if (!loadKext(auth)) return false;
        bool connected = false;
        for (int i = 0; i < mSettings.connectRetries && !connected; ++i) {
            connected = connect();
            if (!connected) std::this_thread::sleep_for(mSettings.connectRetryGap);
        }
        if (!connected) return false;
    }

    // The reader blocks in recv; a stop wakes it by shutting the socket down,
    // and this wait only bounds how long it goes without looking at its queue.
    const auto waitUs = std::chrono::duration_cast<std::chrono::microseconds>(mSettings.readerWait).count();
    const timeval readerWait{static_cast<time_t>(waitUs / 1000000), static_cast<suseconds_t>(waitUs % 1000000)};
    ::setsockopt(mControlSocket, SOL_SOCKET, SO_RCVTIMEO, &readerWait, sizeof readerWait);
    auto run = std::make_unique<Run>(mControlSocket, ++mGeneration);
    mControlSocket = -1;
    Run& r = *run;
    try {
        r.reader = std::thread([this, &r] { readLoop(r); });
        r.sender = std::thread([this, &r] { sendLoop(r); });
    } catch (const std::system_error& e) {
        diag("Tarvelle::start", "cannot start the client threads: %s", e.what());
        r.halt = true;
        ::shutdown(r.socket, SHUT_RDWR);
        mSendSem->post();
        return false;  // run's destructor joins what was started
    }
    {
        std::lock_guard write(mWriteLock);
        mWriteSocket = r.socket;
        mUnsent.clear();
    }
    mRun = std::move(run);
    mStarted = true;
    return true;
}

bool Tarvelle::stop() {
    stopRun(nullptr, false);
    mPaths.stop();
    return true;
}

void Tarvelle::onConnectionEnded(std::function<void(std::uint64_t)> handler) {
    std::lock_guard guard(mEndedLock);
    mOnEnded = std::move(handler);
}

void Tarvelle::stopRun(const Run* which, bool broken) {
    std::uint64_t ended = 0;
    {
        std::lock_guard guard(mLock);
        if (!mRun || (which && mRun.get() != which)) return;
        ended = mRun->generation;
        mRun->halt = true;
        disconnectLocked();  // first: it ends a write that blocks under mWriteLock
        {
            std::lock_guard write(mWriteLock);
            mWriteSocket = -1;
            mUnsent.clear();  // the rest of a record means nothing on another connection
        }
        mSendSem->post();  // the reader wakes from the shutdown
        mStarted = false;
        mRetired.push_back(std::move(mRun));
        // A broken stream says nothing about the firewall being switched off.
        if (mUnloadOnStop && !broken) {
            std::this_thread::sleep_for(mSettings.unloadDelay);
            unloadKext(nullptr);
        }
    }
    {
        std::lock_guard guard(mEndedLock);
        if (mOnEnded) mOnEnded(ended);
    }
    joinRetired();
}

// ---- Queues -------------------------------------------------------------------

void Tarvelle::addTrans(TransRef trans, TransQueue& queue, std::size_t maxSize, Semaphore& sem) {
    {
        std::lock_guard guard(queue.lock);
        if (queue.items.size() >= maxSize) throw AddTransException("Queue is full");
        queue.items.push_back(std::move(trans));
    }
    sem.post();
}

void Tarvelle::addTransToSendQueue(TransRef trans) {
    if (trans && writeNow(trans)) return;
    addTrans(std::move(trans), *mSendQueue, mSettings.sendQueueLimit, *mSendSem);
}

bool Tarvelle::writeNow(const TransRef& trans) {
    // The sender thread is only a hand-off when the connection keeps up.
    std::unique_lock write(mWriteLock, std::try_to_lock);
    if (!write.owns_lock() || mWriteSocket < 0 || !mUnsent.empty()) return false;
    {
        std::lock_guard guard(mSendQueue->lock);
        if (!mSendQueue->items.empty()) return false;  // they go first
    }
    Data frame;
    if (!frameTransaction(*trans, frame, mSettings.readBufferLimit)) return true;  // as the sender drops it
    std::size_t done = 0;
    while (done < frame.size()) {
        const ssize_t n = ::send(mWriteSocket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer is behind: the sender waits for it with the rest.
            mUnsent.assign(frame.begin() + static_cast<std::ptrdiff_t>(done), frame.end());
            write.unlock();
            mSendSem->post();
            return true;
        }
        // The reader then stops the client on its own thread: the caller may
        // hold locks that a callback waits for.
        diag("Tarvelle::sendLoop", "write failed, errno=%d; stopping the client", errno);
        ::shutdown(mWriteSocket, SHUT_RDWR);
        mWriteSocket = -1;
        return true;
    }
    return true;
}

void Tarvelle::queueRequest(const TransRef& trans) {
    if (!trans) return;
    const bool registered = trans->callbackObj() && trans->callbackSel();
    if (registered) addLocalTransHandler(trans);
    try {
        addTransToSendQueue(trans);
    } catch (...) {
        // Nothing will ever answer a request that was not queued.
        if (registered) delLocalTransHandler(trans);
        throw;
    }
}

void Tarvelle::addTransToRecvQueue(TransRef trans) {
    addTrans(std::move(trans), *mRecvQueue, mSettings.recvQueueLimit, *mRecvSem);
    mRecvQueued.store(true);
}

namespace {

template <class Queue>
TransRef takeFront(Queue& queue) {
    std::lock_guard guard(queue.lock);
    if (queue.items.empty()) return nullptr;
    TransRef t = std::move(queue.items.front());
    queue.items.pop_front();
    return t;
}

std::int32_t handlerKey(const TransRef& trans) {
    // Ids of 2^31 and more key as negative numbers, the same on both sides.
    return trans && trans->mesg() ? static_cast<std::int32_t>(trans->mesg()->tran()) : 0;
}

}  // namespace

TransRef Tarvelle::getNextTransFromRecvQueue() { return takeFront(*mRecvQueue); }

TransRef Tarvelle::getNextTransFromSendQueue() { return takeFront(*mSendQueue); }

// ---- Handlers -------------------------------------------------------------------

void Tarvelle::addLocalTransHandler(const TransRef& trans) {
    if (!trans) return;
    std::unique_lock guard(mHandlerLock);
    mHandlers[handlerKey(trans)] = trans;
}

void Tarvelle::delLocalTransHandler(const TransRef& trans) {
    if (!trans) return;
    std::unique_lock guard(mHandlerLock);
    mHandlers.erase(handlerKey(trans));
}

TransRef Tarvelle::handlerById(std::int32_t id) const {
    std::shared_lock guard(mHandlerLock);
    auto it = mHandlers.find(id);
    return it == mHandlers.end() ? nullptr : it->second;
}

void Tarvelle::delAllLocalTransHandlers() {
    std::unique_lock guard(mHandlerLock);
    mHandlers.clear();
}

void Tarvelle::setDefaultHandler(std::shared_ptr<void> obj, Transaction::Selector sel) {
    std::unique_lock guard(mHandlerLock);
    mDefaultObj = std::move(obj);
    mDefaultSel = std::move(sel);
}

// ---- Threads ---------------------------------------------------------------------

void Tarvelle::dispatch(const TransRef& received) {
    // No lock is held while a callback runs: it may register, remove and queue.
    try {
        if (TransRef handler = handlerById(handlerKey(received))) {
            handler->callHandlerWithTrans(received);
            return;
        }
        std::shared_ptr<void> obj;
        Transaction::Selector sel;
        {
            std::shared_lock guard(mHandlerLock);
            obj = mDefaultObj;
            sel = mDefaultSel;
        }
        if (obj && sel) sel(obj.get(), received, nullptr);
    } catch (const TarvelleException& e) {
        diag("Tarvelle::dispatch", "callback raised %s: %s", e.name().c_str(), e.reason().c_str());
    } catch (const std::exception& e) {
        diag("Tarvelle::dispatch", "callback raised: %s", e.what());
    } catch (...) {
        diag("Tarvelle::dispatch", "callback raised an unknown exception");
    }
}

void Tarvelle::dispatchQueued(const Run& run) {
    while (mGeneration.load() == run.generation) {
        TransRef t = getNextTransFromRecvQueue();
        if (!t) return;
        dispatch(t);
    }
}

void Tarvelle::sendLoop(Run& run) {
    Data frame;
    try {
        for (;;) {
            if (run.halt) return;
            if (!mSendSem->wait(mSettings.queueWait)) return;
            // Once stopped, what waits stays queued for the next connection.
            while (!run.halt) {
                // Taken and written under the write lock, so callers writing
                // themselves never overtake what was queued before them.
                std::unique_lock write(mWriteLock);
                if (run.halt) return;
                frame.clear();
                if (!mUnsent.empty()) {
                    frame.swap(mUnsent);
                } else {
                    TransRef t = getNextTransFromSendQueue();
                    if (!t) break;
                    if (!frameTransaction(*t, frame, mSettings.readBufferLimit)) continue;
                }
                if (!writeAll(run.socket, frame.data(), frame.size())) {
                    const int error = errno;
                    write.unlock();
                    if (run.halt) return;
                    diag("Tarvelle::sendLoop", "write failed, errno=%d; stopping the client", error);
                    stopRun(&run, true);
                    return;
                }
            }
        }
    } catch (const std::exception& e) {
        if (!run.halt) {
            diag("Tarvelle::sendLoop", "%s; stopping the client", e.what());
            stopRun(&run, true);
        }
    } catch (...) {
        if (!run.halt) {
            diag("Tarvelle::sendLoop", "unknown exception; stopping the client");
            stopRun(&run, true);
        }
    }
}

void Tarvelle::readLoop(Run& run) {
    const int fd = run.socket;
    try {
        FrameReader reader(mSettings.readBufferLimit);
        // Straight to the handler, in arrival order: while a callback runs nothing
        // more is read, and the peer keeps the rest under its own limit. An
        // ending run still hands out what it has whole, unless a newer run took over.
        const FrameReader::Deliver deliver = [this, &run](TransRef t) {
            if (mGeneration.load() == run.generation) dispatch(t);
        };
        for (;;) {
            if (mRecvQueued.exchange(false)) dispatchQueued(run);
            while (mGeneration.load() == run.generation && reader.next(deliver)) {
            }
            if (run.halt) return;
            const std::size_t n = reader.room();
            if (n == 0)  // cannot happen: a record that fits the limit always leaves room
                throw StringGrowException(formatText("%s.. buffer full without a whole record", kReadLoopName));
            // All the socket holds, up to the room, in one call; it blocks while
            // there is nothing, until data, a shutdown or the reader's wait.
            const ssize_t got = ::recv(fd, reader.prepare(n), n, 0);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                throw SockRecvException(
                    formatText("%s.. recv said %d, errno=%d", kReadLoopName, static_cast<int>(got), errno));
            }
            if (got == 0)
                throw SockRecvException(formatText("%s.. connection closed by the peer", kReadLoopName));
            reader.commit(static_cast<std::size_t>(got));
        }
    } catch (const TarvelleException& e) {
        if (run.halt) return;
        diag("Tarvelle::readLoop", "%s: %s; stopping the client", e.name().c_str(), e.reason().c_str());
    } catch (const std::exception& e) {
        if (run.halt) return;
        diag("Tarvelle::readLoop", "%s; stopping the client", e.what());
    } catch (...) {
        if (run.halt) return;
        diag("Tarvelle::readLoop", "unknown exception; stopping the client");
    }
    stopRun(&run, true);
}

}  // namespace tarvelle
