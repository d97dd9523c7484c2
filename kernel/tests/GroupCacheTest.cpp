// The users' groups cache: what the loop gets while the account database is
// slow, and how often the database is asked.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "GroupCache.h"

using namespace std::chrono_literals;
using tarvelle::kpeer::GroupCache;

namespace {

using Gids = std::vector<std::uint32_t>;

// An account database that answers only when released, and counts the questions.
class SlowDatabase {
public:
    GroupCache::Loader loader() {
        return [this](std::uint32_t uid) -> std::optional<Gids> {
            std::shared_future<void> gate;
            {
                std::lock_guard guard(mLock);
                ++mAsked[uid];
                gate = mGate;
            }
            gate.wait();
            return Gids{uid + 1};
        };
    }
    void release() {
        std::lock_guard guard(mLock);
        mRelease.set_value();
    }
    void block() {
        std::lock_guard guard(mLock);
        mRelease = {};
        mGate = mRelease.get_future().share();
    }
    int asked(std::uint32_t uid) {
        std::lock_guard guard(mLock);
        return mAsked[uid];
    }

private:
    std::mutex mLock;
    std::promise<void> mRelease;
    std::shared_future<void> mGate = mRelease.get_future().share();
    std::map<std::uint32_t, int> mAsked;
};

template <class Cond>
bool within(std::chrono::milliseconds wait, Cond cond) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(GroupCache, ASlowDatabaseNeverHoldsTheCaller) {
    SlowDatabase db;
    GroupCache cache({.fresh = 3600s, .firstWait = 1ms, .users = 16}, db.loader());
    // The answer is out: the first look-up waits briefly, the next not at all.
    EXPECT_EQ(cache.groups(1000), Gids{});
    EXPECT_EQ(cache.groups(1000), Gids{});
    db.release();
    EXPECT_TRUE(within(5s, [&] { return cache.groups(1000) == Gids{1001}; }));
    EXPECT_EQ(db.asked(1000), 1) << "one question however many events";
}

TEST(GroupCache, AnOldAnswerIsUsedWhileItIsLookedUpAgain) {
    SlowDatabase db;
    db.release();
    GroupCache cache({.fresh = 0ms, .firstWait = 5s, .users = 16}, db.loader());
    EXPECT_EQ(cache.groups(7), Gids{8});
    db.block();
    // Past its freshness: the old answer at once, a new question off the caller's thread.
    EXPECT_EQ(cache.groups(7), Gids{8});
    EXPECT_TRUE(within(5s, [&] { return db.asked(7) == 2; }));
    EXPECT_EQ(cache.groups(7), Gids{8});
    EXPECT_EQ(db.asked(7), 2) << "a question already out is not asked again";
    db.release();
}

TEST(GroupCache, EachUserIsAskedForOnceWhileFreshAndTheCacheIsBounded) {
    SlowDatabase db;
    db.release();
    GroupCache cache({.fresh = 3600s, .firstWait = 5s, .users = 2}, db.loader());
    for (std::uint32_t uid : {1u, 2u, 1u, 2u, 1u}) EXPECT_EQ(cache.groups(uid), Gids{uid + 1});
    EXPECT_EQ(db.asked(1), 1);
    EXPECT_EQ(db.asked(2), 1);
    // A third user pushes out the one used longest ago.
    EXPECT_EQ(cache.groups(3), Gids{4});
    EXPECT_EQ(cache.groups(1), Gids{2});
    EXPECT_EQ(db.asked(1), 1);
    EXPECT_EQ(cache.groups(2), Gids{3});
    EXPECT_EQ(db.asked(2), 2);
}
