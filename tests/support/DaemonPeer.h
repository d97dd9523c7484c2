// A temporary TARVELLE_ROOT and a recording kernel peer that answers the
// daemon's requests the way the kernel does: listings end with act3 8, rule
// inserts are answered with a new rule id and echoed to the change handler.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/Paths.h"
#include "client/WireFraming.h"
#include "records/TarvelleRule.h"
#include "support/TempRoot.h"

namespace tarvelle::test {

using namespace std::chrono_literals;

// A private root with the folders the daemon expects (run folder, the rule
// folder's parent) and small account files of its own (TARVELLE_ACCOUNTS_DIR).
class DaemonRoot : public RunRoot {
public:
    DaemonRoot() : RunRoot("tarvelled-test"), mAccounts("TARVELLE_ACCOUNTS_DIR", dir() + "/accounts") {
        std::filesystem::create_directories(std::filesystem::path(Paths::rulesDir()).parent_path());
        std::filesystem::create_directories(std::filesystem::path(Paths::passwdFile()).parent_path());
        std::ofstream(Paths::passwdFile()) << "root:x:0:0:Super User:/root:/bin/sh\n";
        std::ofstream(Paths::groupFile()) << "wheel:x:0:root\n";
    }

private:
    EnvOverride mAccounts;
};

inline MesgRef peerMesg(std::uint32_t tran, std::uint32_t act1, std::uint32_t act2, std::uint32_t act3,
                        std::uint32_t arg1 = 0) {
    auto m = std::make_shared<TarvelleMesg>();
    m->setTran(tran);
    m->setAct1(act1);
    m->setAct2(act2);
    m->setAct3(act3);
    m->setArg1(arg1);
    for (auto set : {&TarvelleMesg::setArg2, &TarvelleMesg::setArg3, &TarvelleMesg::setArg4, &TarvelleMesg::setArg5})
        ((*m).*set)(0);
    return m;
}

inline RuleRef ruleOf(const TransRef& t) { return t ? std::dynamic_pointer_cast<TarvelleRule>(t->body()) : nullptr; }

struct PeerBehaviour {
    bool answerInserts = true;     // insert reply with act3 1 and a new rule id
    bool echoInserts = true;       // report inserts to the rule-change handler
    std::uint32_t listingEnd = 8;  // act3 of the listing's last message
    bool answerListings = true;
    // The start stamp the listing's last message carries (arg4, arg5).
    std::uint32_t stampStarted = 0;
    std::uint32_t stampNonce = 0;
};

// Listens on the control socket; a thread accepts, records every transaction
// and answers through the responder.
class RecordingPeer {
public:
    using Behaviour = PeerBehaviour;

    explicit RecordingPeer(Behaviour b = Behaviour()) : mBehaviour(b) {
        mListen = listenOnControlSocket(8);
        if (mListen < 0) throw std::runtime_error("recording peer cannot listen");
        mThread = std::thread([this] { run(); });
    }
    ~RecordingPeer() {
        mStop = true;
        mThread.join();
        if (mConn >= 0) ::close(mConn);
        ::close(mListen);
    }

    void setBehaviour(Behaviour b) {
        std::lock_guard g(mLock);
        mBehaviour = b;
    }
    // Ends the current connection, as a peer that stops would; the next one is
    // accepted as before.
    void dropConnection() {
        std::lock_guard g(mSendLock);
        if (mConn >= 0) ::shutdown(mConn, SHUT_RDWR);
    }
    // A peer started afresh: no rules, no registrations, another stamp.
    void restartAs(std::uint32_t stampStarted, std::uint32_t stampNonce) {
        {
            std::lock_guard g(mLock);
            mHeld.clear();
            mChangeHandler.reset();
            mBehaviour.stampStarted = stampStarted;
            mBehaviour.stampNonce = stampNonce;
        }
        dropConnection();
    }
    // Connections accepted so far.
    std::size_t connections() {
        std::lock_guard g(mLock);
        return mConnections;
    }

    // The rules the peer holds and reports in a listing.
    void holdRules(std::vector<RuleRef> rules) {
        std::lock_guard g(mLock);
        mHeld = std::move(rules);
    }
    std::vector<RuleRef> held() {
        std::lock_guard g(mLock);
        return mHeld;
    }

    std::vector<TransRef> received() {
        std::lock_guard g(mLock);
        return mGot;
    }
    // Rule inserts that carried a rule body (the daemon's merge and fixed rule).
    std::vector<TransRef> ruleInserts() {
        std::vector<TransRef> out;
        for (const TransRef& t : received())
            if (t->mesg()->act1() == Act1::kRule && t->mesg()->act2() == Act2::kInsert && ruleOf(t)) out.push_back(t);
        return out;
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock g(mLock);
        return mChanged.wait_for(g, timeout, [&] { return pred(mGot); });
    }
    bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
        return waitUntil([n](const std::vector<TransRef>& got) { return got.size() >= n; }, timeout);
    }

    // The change handler's transaction id, once registered.
    std::optional<std::uint32_t> changeHandler() {
        std::lock_guard g(mLock);
        return mChangeHandler;
    }
    // Reports a rule change to the daemon's change handler.
    void reportChange(std::uint32_t act2, const RuleRef& rule, std::uint32_t ruleId = 0) {
        std::optional<std::uint32_t> tran = changeHandler();
        if (!tran) throw std::runtime_error("no change handler registered");
        auto m = peerMesg(*tran, Act1::kRule, act2, Act3::kSuccess, ruleId);
        send(rule ? TransRef(std::make_shared<RuleTrans>(m, rule)) : TransRef(std::make_shared<Transaction>(m)));
    }
    // The transaction id of the first request with these words that came
    // without a body (a handler registration or a listing), once it has come.
    std::optional<std::uint32_t> requestId(std::uint32_t act1, std::uint32_t act2,
                                           std::optional<std::uint32_t> arg1 = std::nullopt) {
        std::optional<std::uint32_t> id;
        waitUntil([&](const std::vector<TransRef>& got) {
            for (const TransRef& t : got) {
                const MesgRef& m = t->mesg();
                if (m->act1() == act1 && m->act2() == act2 && m->act3() == 0 && !t->body() && (!arg1 || m->arg1() == *arg1)) {
                    id = m->tran();
                    return true;
                }
            }
            return false;
        });
        return id;
    }
    void send(const TransRef& t) {
        Data out;
        if (!frameTransaction(*t, out)) throw std::runtime_error("cannot frame");
        std::lock_guard g(mSendLock);
        if (mConn >= 0) writeAll(mConn, out.data(), out.size());
    }

private:
    void run() {
        FrameReader reader;
        std::uint8_t chunk[65536];
        while (!mStop) {
            pollfd p[2] = {{mListen, POLLIN, 0}, {mConn, POLLIN, 0}};
            if (::poll(p, mConn >= 0 ? 2 : 1, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
                {
                    std::lock_guard g(mSendLock);
                    if (mConn >= 0) ::close(mConn);
                    mConn = c;
                }
                {
                    std::lock_guard g(mLock);
                    ++mConnections;
                }
                reader = FrameReader();
                continue;
            }
            if (mConn < 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t r = ::recv(mConn, chunk, std::min(sizeof chunk, reader.room()), 0);
            if (r <= 0) {
                std::lock_guard g(mSendLock);
                ::close(mConn);
                mConn = -1;
                continue;
            }
            reader.feed(ByteView(chunk, static_cast<std::size_t>(r)));
            std::vector<TransRef> batch;
            try {
                while (reader.next([&](TransRef t) { batch.push_back(std::move(t)); })) {
                }
            } catch (const std::exception&) {
                continue;
            }
            for (const TransRef& t : batch) {
                {
                    std::lock_guard g(mLock);
                    mGot.push_back(t);
                }
                answer(t);
                mChanged.notify_all();
            }
        }
    }

    void answer(const TransRef& t) {
        const MesgRef& m = t->mesg();
        Behaviour behaviour;
        {
            std::lock_guard g(mLock);
            behaviour = mBehaviour;
        }
        if (m->act1() != Act1::kRule) return;
        if (m->act2() == Act2::kInsert && !ruleOf(t) && m->arg3() == 16) {
            std::lock_guard g(mLock);
            mChangeHandler = m->tran();
            return;
        }
        if (m->act2() == Act2::kSelect && behaviour.answerListings) {
            for (const RuleRef& r : held())
                send(std::make_shared<RuleTrans>(peerMesg(m->tran(), Act1::kRule, Act2::kSelect, Act3::kSuccess), r));
            auto end = peerMesg(m->tran(), Act1::kRule, Act2::kSelect, behaviour.listingEnd);
            end->setArg4(behaviour.stampStarted);
            end->setArg5(behaviour.stampNonce);
            send(std::make_shared<Transaction>(end));
            return;
        }
        RuleRef rule = ruleOf(t);
        if (m->act2() != Act2::kInsert || !rule) return;
        auto stored = std::dynamic_pointer_cast<TarvelleRule>(rule->clone());
        const std::uint32_t id = mNextId++;
        stored->setRuleId(id);
        {
            std::lock_guard g(mLock);
            stored->setPosition(static_cast<std::uint32_t>(mHeld.size() + 1));
            mHeld.push_back(stored);
        }
        if (m->tran() != 0 && behaviour.answerInserts)
            send(std::make_shared<Transaction>(peerMesg(m->tran(), Act1::kRule, Act2::kInsert, Act3::kSuccess, id)));
        if (behaviour.echoInserts && changeHandler())
            send(std::make_shared<RuleTrans>(peerMesg(*changeHandler(), Act1::kRule, Act2::kInsert, Act3::kSuccess, id),
                                             stored));
    }

    Behaviour mBehaviour;
    int mListen = -1;
    int mConn = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mLock;
    std::mutex mSendLock;
    std::condition_variable mChanged;
    std::vector<TransRef> mGot;
    std::vector<RuleRef> mHeld;
    std::optional<std::uint32_t> mChangeHandler;
    std::uint32_t mNextId = 1000;
    std::size_t mConnections = 0;
};

}  // namespace tarvelle::test
