// The daemon's process-path answers, process table, user and group lists,
// hang-up and DNS feed, over the recording peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "support/Waits.h"
#include "ProcessFixtures.h"
#include "daemon/ProcessWatcher.h"
#include "daemon/TarvelleDaemon.h"
#include "records/TarvelleSyst.h"
#include "support/ChildProcesses.h"
#include "DaemonHarness.h"
#include "support/DaemonPeer.h"

using namespace tarvelle;
using namespace tarvelle::test;

namespace {

// The framework's readers make nothing of a DNS message without a body, so the
// peer would never see the daemon's DNS registrations: let this test binary's
// readers deliver them.
[[maybe_unused]] const bool kBodilessDns =
    registerBody<DNSCacheEntry, AddrTrans>(Act1::kDns, "TarvelleAddrDeserializeException");

// Starts from fastSettings and cuts the wait for the process-path helper's reply to 100ms. With
// SilentHelper bound, PathQuestionsOutsideTheTable then gets its act3 kNoProcessPath answer well
// inside ask's default 3000ms wait.
ClientSettings fastServiceSettings() {
    ClientSettings s = fastSettings();
    s.processPath.replyWait = 100ms;
    return s;
}

// Builds a process record with the given pid and path and a uid of 501. The parent pid stays unset
// unless the caller sets it, as ForkSendsTheWatchedRecordOnce does.
std::shared_ptr<TarvelleProc> proc(std::uint32_t pid, const std::string& path) {
    auto p = std::make_shared<TarvelleProc>();
    p->setPid(pid);
    p->setUid(501);
    p->setPath(path);
    return p;
}

// Counts the entries under /proc/self/task, one per thread of this test process.
// ListRequestsBeforeLoadingWaitInOneList compares the count taken before and after 100 waiting
// requests.
std::size_t threadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A process-path helper that takes requests and never answers.
class SilentHelper {
public:
    // Binds a datagram socket at the process-path socket path and never reads from it. The
    // daemon's question to the helper therefore gets no reply, and the daemon falls back to its
    // own failure answer after processPath.replyWait.
    SilentHelper() {
        const std::string path = Paths::processPathSocket();
        mSock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies path.size() + 1 bytes so the terminating NUL lands in sun_path as well.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::bind(mSock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // Closing the socket does not remove the bound path from the filesystem.
    ~SilentHelper() { ::close(mSock); }

private:
    // Stays -1 until the constructor's socket() call succeeds; the destructor closes whatever
    // value it holds.
    int mSock = -1;
};

// Fixture that runs the daemon with a fake process watcher, a counting DNS resolver and timers
// tuned so only the start-up listing happens within a test.
class DaemonServices : public DaemonHarness {
protected:
    // Handed to the daemon through settings.processWatcher. Tests call refuse, report, exit and
    // fork on it to inject watch events without real processes.
    std::shared_ptr<FakeProcessWatcher> watch = std::make_shared<FakeProcessWatcher>();
    std::mutex resolverLock;
    // Per name, how many times the daemon called the resolver. Both the resolver lambda and
    // resolutions() take resolverLock before touching it.
    std::map<std::string, int> resolved;

    DaemonServices() {
        settings.savePeriod = 20ms;
        // Hour-long first delay and interval keep any periodic rule listing out of the test's
        // window, so ruleListings() only counts listings the test provokes.
        settings.firstListingDelay = std::chrono::hours(1);
        settings.listingInterval = std::chrono::hours(1);
        settings.lastReplyWait = 100ms;
        settings.watchPass = 50ms;
        // 30 checks, 1000ms apart, let list requests wait up to about 30s for the lists.
        // NoListsAfterTheChecksGiveTheFailureReply lowers both values to reach the failure reply
        // quickly.
        settings.listChecks = 30;
        settings.listCheckGap = 1000ms;
        settings.dnsPeriod = std::chrono::hours(1);
        settings.processWatcher = [this] { return watch; };
        // Answers host.test with two addresses and any other name with nullopt, counting every
        // call under the lock.
        settings.dnsResolver = [this](const std::string& name) -> std::optional<std::vector<std::uint32_t>> {
            std::lock_guard g(resolverLock);
            ++resolved[name];
            if (name == "host.test") return std::vector<std::uint32_t>{0x0A000001, 0x0A000002};
            return std::nullopt;
        };
    }
    void startDaemon(PeerBehaviour b = {}) {
        // A fresh RecordingPeer with behaviour b replaces any earlier one before the client
        // starts. Options such as answerListings = false therefore apply from the first request.
        peer = std::make_unique<RecordingPeer>(b);
        startWith(fastServiceSettings());
    }
    // The table takes a record before the watch registers it: an exit or fork
    // injected in between would find nothing to report.
    bool watched(std::uint32_t pid) {
        // Compares pointers, not contents. It passes only once the table's record for pid is the
        // very object the fake watch registered, which closes the gap described above.
        return eventually([&] {
            auto record = daemon->watchedProc(pid);
            return record && watch->registration(pid) == record;
        });
    }
    int resolutions(const std::string& name) {
        std::lock_guard g(resolverLock);
        return resolved[name];
    }
    // The peer reports a process change (act2 1 new, 4 gone) to the change handler.
    void reportProc(std::uint32_t act2, const std::shared_ptr<TarvelleProc>& p) {
        // Looks up the id the daemon used to register its process-change handler. A message sent
        // under that id is routed to the handler. ASSERT_TRUE returns from this void helper if no
        // such registration was seen.
        auto id = peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kChange);
        ASSERT_TRUE(id);
        peer->send(std::make_shared<ProcTrans>(peerMesg(*id, Act1::kProcess, act2, Act3::kRequest), p));
    }
    // Asks for pid's path; answers the daemon's reply (none within the wait).
    TransRef ask(std::uint32_t pid, std::uint32_t arg1, std::chrono::milliseconds wait = 3000ms) {
        auto id = peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kLookup);
        EXPECT_TRUE(id);
        if (!id) return nullptr;
        auto q = std::make_shared<TarvelleProc>();
        q->setPid(pid);
        // Only messages received after this point count as candidates, so an answer to an earlier
        // question is not taken for this one. On timeout reply stays null and the helper returns
        // nullptr.
        const std::size_t before = peer->received().size();
        peer->send(std::make_shared<ProcTrans>(peerMesg(*id, Act1::kProcess, Act2::kSelect, Act3::kRequest, arg1), q));
        TransRef reply;
        peer->waitUntil(
            [&](const std::vector<TransRef>& got) {
                for (std::size_t i = before; i < got.size(); ++i)
                    // Answers only: the daemon's own process listing request (act3 0)
                    // may arrive after the question was sent.
                    if (got[i]->mesg()->act1() == Act1::kProcess && got[i]->mesg()->act2() == Act2::kSelect &&
                        got[i]->mesg()->act3() != Act3::kRequest) {
                        reply = got[i];
                        return true;
                    }
                return false;
            },
            wait);
        return reply;
    }
    // Counts rule select messages from the daemon, i.e. the rule listings it asked for, including
    // the start-up listing.
    std::size_t ruleListings() {
        std::size_t n = 0;
        for (const TransRef& t : peer->received())
            n += t->mesg()->act1() == Act1::kRule && t->mesg()->act2() == Act2::kSelect;
        return n;
    }
    // A list request (arg1 2 users, 4 groups, other) to its handler; the reply under tran.
    void requestList(std::uint32_t arg1, std::uint32_t tran) {
        // Picks the handler registration by its argument: 4 for the group-list handler and 2 for
        // every other arg1. arg1 8 therefore reaches the user-list handler. arg2 carries tran,
        // which the daemon copies into its reply.
        auto id = peer->requestId(Act1::kSystem, Act2::kInsert, arg1 == 4 ? 4 : 2);
        ASSERT_TRUE(id);
        auto m = peerMesg(*id, Act1::kSystem, Act2::kSelect, Act3::kRequest, arg1);
        m->setArg2(tran);
        peer->send(std::make_shared<SystTrans>(m, std::make_shared<TarvelleSyst>()));
    }
    // Requests the daemon sends carry act3 0, so any system message with a nonzero act3 is taken
    // as a list reply.
    std::vector<TransRef> listReplies() {
        std::vector<TransRef> out;
        for (const TransRef& t : peer->received())
            if (t->mesg()->act1() == Act1::kSystem && t->mesg()->act3() != 0) out.push_back(t);
        return out;
    }
};

TEST_F(DaemonServices, PathQuestionsAreAnsweredFromTheTable) {
    // The pid is first put in the table through the change handler. For arg1 777 the answer comes
    // back under tran 777; for arg1 0 it comes back under the lookup handler's own id.
    startDaemon();
    reportProc(Act2::kInsert, proc(424242, "/usr/bin/watched"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(424242) != nullptr; }));
    struct Case {
        const char* name;
        std::uint32_t arg1;
        bool underArg1;
    };
    for (const Case& c : {Case{"arg1 names the answer's id", 777, true}, Case{"arg1 0", 0, false}}) {
        SCOPED_TRACE(c.name);
        TransRef reply = ask(424242, c.arg1);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
        if (c.underArg1)
            EXPECT_EQ(reply->mesg()->tran(), 777u);
        else
            EXPECT_EQ(reply->mesg()->tran(), *peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kLookup));
        auto body = std::dynamic_pointer_cast<TarvelleProc>(reply->body());
        ASSERT_TRUE(body);
        EXPECT_EQ(body->path(), "/usr/bin/watched");
        EXPECT_EQ(body->pid(), 424242u);
    }
}

TEST_F(DaemonServices, PathQuestionsOutsideTheTable) {
    // Bound before the daemon starts so the helper socket exists when the daemon first needs it.
    SilentHelper helper;
    startDaemon();
    // A process the table does not hold is answered from /proc.
    tarvelle::test::SpawnedChild child("/bin/sleep", {"sleep", "30"});
    // The child is alive but was never reported, so its path has to come from /proc. Only the file
    // name is compared, so whatever directory the executable resolves to passes.
    TransRef reply = ask(static_cast<std::uint32_t>(child.pid()), 5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
    auto body = std::dynamic_pointer_cast<TarvelleProc>(reply->body());
    ASSERT_TRUE(body);
    EXPECT_EQ(std::filesystem::path(body->path().value_or("")).filename(), "sleep");

    // No process and a helper that stays silent: act3 2, no body, the id it came with.
    const auto ended = static_cast<std::uint32_t>(tarvelle::test::endedProcessId());
    reply = ask(ended, 9);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->mesg()->act3(), Act3::kNoProcessPath);
    EXPECT_FALSE(reply->body());
    EXPECT_EQ(reply->mesg()->tran(), *peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kLookup));

    // A question without a body is not answered.
    const std::size_t before = peer->received().size();
    // act3 0 with no body. After 100ms nothing new has arrived, so the daemon sent no answer of
    // any kind.
    peer->send(std::make_shared<ProcTrans>(
        peerMesg(*peer->requestId(Act1::kProcess, Act2::kInsert, ProcWord::kLookup), Act1::kProcess, Act2::kSelect, 0, 3),
        nullptr));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer->received().size(), before);
}

// The table follows the watch: listing, changes, exits and refused watches;
// an exit only removes the record it was registered with.
TEST_F(DaemonServices, TableFollowsTheWatch) {
    startDaemon();
    // The daemon's start-up process listing. It is answered with one success record for pid 10 and
    // then a bodiless kEndOfRules terminator.
    auto listing = peer->requestId(Act1::kProcess, Act2::kSelect);
    ASSERT_TRUE(listing);
    peer->send(std::make_shared<ProcTrans>(peerMesg(*listing, Act1::kProcess, Act2::kSelect, Act3::kSuccess), proc(10, "/a")));
    peer->send(std::make_shared<ProcTrans>(peerMesg(*listing, Act1::kProcess, Act2::kSelect, Act3::kEndOfRules), nullptr));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(10) != nullptr; }));

    // A registration that fails keeps no entry: its exit would never be reported.
    watch->refuse(11);
    reportProc(Act2::kInsert, proc(11, "/dead"));
    reportProc(Act2::kInsert, proc(12, "/b"));
    ASSERT_TRUE(watched(12));
    EXPECT_FALSE(daemon->watchedProc(11));

    // Pid 10 is reported again with a new record: the old watch's exit leaves it.
    auto old = daemon->watchedProc(10);
    reportProc(Act2::kInsert, proc(10, "/a-new"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(10) != old; }));
    ASSERT_TRUE(watched(10));
    auto fresh = daemon->watchedProc(10);
    EXPECT_EQ(fresh->path(), "/a-new");
    // An exit for the old record. The table now holds fresh for pid 10, so this exit must leave it
    // in place, as checked after pid 12's exit has been handled.
    watch->report(ProcEvent{true, false, old});
    watch->exit(12);
    ASSERT_TRUE(eventually([&] { return !daemon->watchedProc(12); }));
    EXPECT_EQ(daemon->watchedProc(10), fresh);
    watch->exit(10);
    ASSERT_TRUE(eventually([&] { return !daemon->watchedProc(10); }));

    // The kernel's "gone" removes by pid.
    reportProc(Act2::kInsert, proc(13, "/c"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(13) != nullptr; }));
    reportProc(Act2::kDelete, proc(13, "/c"));
    ASSERT_TRUE(eventually([&] { return !daemon->watchedProc(13); }));
}

TEST_F(DaemonServices, ForkSendsTheWatchedRecordOnce) {
    // A fork of a watched pid makes the daemon send one process insert whose body is the watched
    // record and whose arg1 is the forking pid. Sleeping two watch passes afterwards gives any
    // duplicate time to show up.
    startDaemon();
    auto p = proc(20, "/forker");
    p->setPPid(1);
    reportProc(Act2::kInsert, p);
    ASSERT_TRUE(watched(20));
    watch->fork(20);
    auto inserts = [&] {
        std::vector<TransRef> out;
        for (const TransRef& t : peer->received())
            if (t->mesg()->act1() == Act1::kProcess && t->mesg()->act2() == Act2::kInsert && t->body()) out.push_back(t);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !inserts().empty(); }));
    std::this_thread::sleep_for(settings.watchPass * 2);
    const auto got = inserts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->mesg()->arg1(), 20u);
    auto body = std::dynamic_pointer_cast<TarvelleProc>(got[0]->body());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->path(), "/forker");
    // An exit that comes with a fork is an exit only.
    watch->report(ProcEvent{true, true, daemon->watchedProc(20)});
    ASSERT_TRUE(eventually([&] { return !daemon->watchedProc(20); }));
    std::this_thread::sleep_for(settings.watchPass * 2);
    EXPECT_EQ(inserts().size(), 1u);
}

TEST_F(DaemonServices, HangupEmptiesTheTableAndAsksForOneListing) {
    startDaemon();
    reportProc(Act2::kInsert, proc(30, "/x"));
    reportProc(Act2::kInsert, proc(31, "/y"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedCount() == 2; }));
    // The hang-up handler is the registration made with argument 32.
    auto hangup = peer->requestId(Act1::kSystem, Act2::kInsert, 32);
    ASSERT_TRUE(hangup);
    const std::size_t listings = ruleListings();
    // act2 1 is no hang-up.
    peer->send(std::make_shared<Transaction>(peerMesg(*hangup, Act1::kSystem, Act2::kInsert, 0, SystWord::kHangup)));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(daemon->watchedCount(), 2u);
    // With act2 kSelect the daemon empties the table, stops watching and asks for exactly one rule
    // listing.
    peer->send(std::make_shared<Transaction>(peerMesg(*hangup, Act1::kSystem, Act2::kSelect, 0, SystWord::kHangup)));
    ASSERT_TRUE(eventually([&] { return ruleListings() == listings + 1 && !daemon->isWatching(); }));
    EXPECT_EQ(daemon->watchedCount(), 0u);
    // Closed for good: reports no longer fill the table.
    reportProc(Act2::kInsert, proc(32, "/z"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(daemon->watchedCount(), 0u);
    EXPECT_EQ(ruleListings(), listings + 1);
}

TEST_F(DaemonServices, WatchWithRealChildren) {
    // No watcher factory, so the daemon watches real processes instead of the fake one.
    settings.processWatcher = nullptr;
    startDaemon();
    // Killed after it was watched: gone within a pass.
    tarvelle::test::SpawnedChild sleeper("/bin/sleep", {"sleep", "30"});
    const auto pid = static_cast<std::uint32_t>(sleeper.pid());
    reportProc(Act2::kInsert, proc(pid, "/bin/sleep"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(pid) != nullptr; }));
    ::kill(sleeper.pid(), SIGKILL);
    // Up to twenty watch passes (1s with watchPass 50ms) for the killed child to leave the table.
    EXPECT_TRUE(eventually([&] { return !daemon->watchedProc(pid); }, settings.watchPass * 20));

    // Already ended (reaped, or not yet): not kept.
    const auto reaped = static_cast<std::uint32_t>(tarvelle::test::endedProcessId());
    // A child that has exited but is not yet reaped, so its pid still exists as a zombie.
    tarvelle::test::Zombie zombie;
    const auto zpid = static_cast<std::uint32_t>(zombie.pid());
    reportProc(Act2::kInsert, proc(reaped, "/gone"));
    reportProc(Act2::kInsert, proc(zpid, "/gone"));
    reportProc(Act2::kInsert, proc(1, "/sbin/init"));  // a live marker after both
    // Pid 1 is reported after both ended pids. Once it is in the table, the earlier reports have
    // been handled, so the check on reaped is meaningful.
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(1) != nullptr; }));
    EXPECT_FALSE(daemon->watchedProc(reaped));
    EXPECT_TRUE(eventually([&] { return !daemon->watchedProc(zpid); }, settings.watchPass * 20));
}

TEST_F(DaemonServices, ForkOfARealChild) {
    // Opens a watcher only to learn its fork source. It is released before the daemon opens its
    // own.
    auto probe = LinuxProcessWatcher::open({});
    ASSERT_TRUE(probe);
    if (probe->forkSource() == ForkSource::None)
        GTEST_SKIP() << "no fork source: the process connector is refused and /proc has no children lists";
    probe.reset();
    settings.processWatcher = nullptr;
    startDaemon();
    ForkingChild child;
    const auto pid = static_cast<std::uint32_t>(child.pid());
    reportProc(Act2::kInsert, proc(pid, "/forking/child"));
    ASSERT_TRUE(eventually([&] { return daemon->watchedProc(pid) != nullptr; }));
    // Two passes let the daemon's watch settle on the child before the fork.
    std::this_thread::sleep_for(settings.watchPass * 2);
    child.forkNow();
    auto inserts = [&] {
        std::vector<TransRef> out;
        for (const TransRef& t : peer->received())
            if (t->mesg()->act1() == Act1::kProcess && t->mesg()->act2() == Act2::kInsert && t->body()) out.push_back(t);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return !inserts().empty(); }));
    // Three passes give a second insert for the same fork time to arrive before the count is
    // checked.
    std::this_thread::sleep_for(settings.watchPass * 3);
    const auto got = inserts();
    ASSERT_EQ(got.size(), 1u);
    auto body = std::dynamic_pointer_cast<TarvelleProc>(got[0]->body());
    ASSERT_TRUE(body);
    EXPECT_EQ(body->pid(), pid);
    EXPECT_EQ(body->path(), "/forking/child");
}

TEST_F(DaemonServices, ListRequestsAfterLoading) {
    startDaemon();
    // The lists load once the start-up listing and merge finish; only then are requests answered
    // at once.
    ASSERT_TRUE(eventually([&] { return daemon->userGroupListsLoaded(); }));
    struct Case {
        std::uint32_t arg1;
        const char* name;  // the entry the list holds, or none
        AccountKind kind;
    };
    // Each list keyed by id "0" holds root for users and wheel for groups. arg1 8 is answered with
    // success but no data.
    const Case cases[] = {{SystWord::kUserList, "root", AccountKind::Users},
                          {SystWord::kGroupList, "wheel", AccountKind::Groups},
                          {8, nullptr, AccountKind::Users}};
    std::uint32_t tran = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg1);
        const std::size_t before = listReplies().size();
        // tran is incremented before the call, so the arg2 check below compares against the value
        // just sent (501, 502, 503).
        requestList(c.arg1, ++tran);
        ASSERT_TRUE(eventually([&] { return listReplies().size() == before + 1; }));
        TransRef reply = listReplies().back();
        EXPECT_EQ(reply->mesg()->act3(), Act3::kSuccess);
        EXPECT_EQ(reply->mesg()->arg2(), tran);  // a copy of the request's words
        auto syst = std::dynamic_pointer_cast<TarvelleSyst>(reply->body());
        ASSERT_TRUE(syst);
        if (!c.name) {
            EXPECT_FALSE(syst->data());
            continue;
        }
        AccountList list = c.kind == AccountKind::Users ? syst->userList() : syst->groupList();
        ASSERT_TRUE(list);
        ASSERT_TRUE(list->count("0"));
        EXPECT_EQ(list->at("0").name, c.name);
    }
}

TEST_F(DaemonServices, ListRequestsBeforeLoadingWaitInOneList) {
    // The start-up listing never ends: the lists load when the test says.
    startDaemon({.answerListings = false});
    const std::size_t threads = threadCount();
    // 100 requests alternate between the user list (even i) and the group list (odd i), with tran
    // 1000 to 1099.
    for (std::uint32_t i = 0; i < 100; ++i) requestList(i % 2 ? SystWord::kGroupList : SystWord::kUserList, 1000 + i);
    ASSERT_TRUE(eventually([&] { return daemon->waitingListRequests() == 100; }));
    EXPECT_LE(threadCount(), threads + 1);  // one waiting thread, whatever the number of requests
    EXPECT_TRUE(listReplies().empty());
    daemon->loadUserGroupLists();
    ASSERT_TRUE(eventually([&] { return listReplies().size() == 100; }));
    for (const TransRef& r : listReplies()) {
        EXPECT_EQ(r->mesg()->act3(), Act3::kSuccess);
        auto syst = std::dynamic_pointer_cast<TarvelleSyst>(r->body());
        ASSERT_TRUE(syst);
        // Each reply must hold the list matching its arg1, so user and group requests are not
        // crossed when the waiters are released together.
        EXPECT_TRUE(r->mesg()->arg1() == SystWord::kUserList ? bool(syst->userList()) : bool(syst->groupList()));
    }
}

TEST_F(DaemonServices, NoListsAfterTheChecksGiveTheFailureReply) {
    // Three checks 40ms apart: the failure reply cannot come before 120ms after the request.
    settings.listChecks = 3;
    settings.listCheckGap = 40ms;
    startDaemon({.answerListings = false});
    const auto asked = std::chrono::steady_clock::now();
    requestList(SystWord::kUserList, 77);
    ASSERT_TRUE(eventually([&] { return !listReplies().empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, settings.listCheckGap * settings.listChecks);
    TransRef reply = listReplies().front();
    EXPECT_EQ(reply->mesg()->act3(), Act3::kListFailed);
    EXPECT_EQ(reply->mesg()->arg1(), SystWord::kUserList);
    EXPECT_EQ(reply->mesg()->arg2(), 77u);
    EXPECT_FALSE(reply->body());
    // The failed request is dropped from the waiting list and not answered again.
    EXPECT_EQ(daemon->waitingListRequests(), 0u);
}

TEST_F(DaemonServices, NamesAskedByThePeerAreFedBack) {
    startDaemon();
    auto lookup = peer->requestId(Act1::kDns, Act2::kInsert);
    ASSERT_TRUE(lookup);
    // The daemon registers a DNS select handler besides the insert handler used here.
    EXPECT_TRUE(peer->requestId(Act1::kDns, Act2::kSelect));
    auto feeds = [&] {
        std::vector<TransRef> out;
        for (const TransRef& t : peer->received())
            if (t->mesg()->act1() == Act1::kDns && t->body()) out.push_back(t);
        return out;
    };
    // A name with no addresses. The daemon resolves it and feeds back a DNS insert holding both
    // resolver addresses.
    peer->send(std::make_shared<AddrTrans>(peerMesg(*lookup, Act1::kDns, Act2::kInsert, 0),
                                           std::make_shared<DNSCacheEntry>("host.test")));
    ASSERT_TRUE(eventually([&] { return !feeds().empty(); }));
    EXPECT_EQ(resolutions("host.test"), 1);
    auto entry = std::dynamic_pointer_cast<DNSCacheEntry>(feeds()[0]->body());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name(), "host.test");
    EXPECT_EQ(entry->addrs(), (std::vector<std::uint32_t>{0x0A000001, 0x0A000002}));
    EXPECT_EQ(feeds()[0]->mesg()->act2(), Act2::kInsert);

    // Asked again with the addresses it has: resolved, nothing new, nothing fed.
    peer->send(std::make_shared<AddrTrans>(
        peerMesg(*lookup, Act1::kDns, Act2::kInsert, 0),
        std::make_shared<DNSCacheEntry>("host.test", std::vector<std::uint32_t>{0x0A000001, 0x0A000002})));
    // The same addresses are sent back, so the daemon resolves again (count 2) but has nothing new
    // to feed.
    ASSERT_TRUE(eventually([&] { return resolutions("host.test") == 2; }));
    // A name that does not resolve and a bodiless message feed nothing either.
    peer->send(std::make_shared<AddrTrans>(peerMesg(*lookup, Act1::kDns, Act2::kInsert, 0),
                                           std::make_shared<DNSCacheEntry>("nowhere.test")));
    // A DNS message with no body. It is readable here only through the registerBody call at the
    // top of the file.
    peer->send(std::make_shared<AddrTrans>(peerMesg(*lookup, Act1::kDns, Act2::kInsert, 0), nullptr));
    ASSERT_TRUE(eventually([&] { return resolutions("nowhere.test") >= 1; }));
    // The wait lets any late feed from the last three messages arrive before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(feeds().size(), 1u);
}

TEST_F(DaemonServices, AFullSendQueueStaysInsideTheDnsCallback) {
    ClientSettings cs = fastServiceSettings();
    // A queue limit of 1 with a client that is never started: the second callback finds the queue
    // full, and the failure must stay inside dnsChangeCallback instead of escaping as an
    // exception.
    cs.sendQueueLimit = 1;
    client = std::make_unique<Tarvelle>(cs);  // never started: nothing leaves the queue
    daemon = std::make_unique<TarvelleDaemon>(*client, settings, Paths::rulesDir());
    auto entry = std::make_shared<DNSCacheEntry>("host.test", std::vector<std::uint32_t>{1});
    EXPECT_NO_THROW(daemon->dnsChangeCallback(entry));
    EXPECT_NO_THROW(daemon->dnsChangeCallback(entry));
}

}  // namespace
