/*
 * Caches each user's groups, looked up on a worker thread of its own. groups() runs on the loop's
 * thread under mLock: it finds or makes the entry, queues a look-up through ask() when the entry
 * is unknown or stale, and waits on mAnswered only the first time a user is seen, for at most
 * firstWait. run() takes queued uids, calls the loader without the lock, stores the answer and
 * wakes waiters. The pending flag keeps a uid queued only once and keeps its entry from being
 * evicted.
 */
#include "GroupCache.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace tarvelle::kpeer {

GroupCache::GroupCache() : GroupCache(Settings{}, accountGroups) {}

GroupCache::GroupCache(Settings settings, Loader loader) : mSettings(settings), mLoader(std::move(loader)) {}

GroupCache::~GroupCache() {
    if (mThread.joinable()) {
        mThread.request_stop();
        mThread.join();
    }
}

std::optional<std::vector<std::uint32_t>> GroupCache::accountGroups(std::uint32_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // A sysconf result of -1 falls back to a 16384-byte buffer.
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd pw{};
    passwd* found = nullptr;
    // The buffer doubles on ERANGE until it reaches 1 MiB; a user not found gives no answer.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return std::nullopt;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // A list that does not fit returns -1 and sets count to the size needed, so the second call
    // uses that size.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return std::nullopt;
    }
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    return std::vector<std::uint32_t>(groups.begin(), groups.end());
}

// Under the lock.
void GroupCache::ask(std::uint32_t uid, Entry& e) {
    if (e.pending) return;
    e.pending = true;
    mAsked.push_back(uid);
    // The thread starts with the first look-up.
    if (!mThread.joinable()) mThread = std::jthread([this](std::stop_token stop) { run(stop); });
    mWork.notify_one();
}

std::vector<std::uint32_t> GroupCache::groups(std::uint32_t uid) {
    std::unique_lock guard(mLock);
    const auto now = Clock::now();
    if (!mEntries.contains(uid) && mEntries.size() >= mSettings.users) {
        // The one used longest ago makes room.
        auto oldest = std::min_element(mEntries.begin(), mEntries.end(), [](const auto& a, const auto& b) {
            // Entries not pending order first, then by older use; when all entries are pending the
            // minimum is pending, nothing is erased, and the table grows past its size.
            return !a.second.pending && (b.second.pending || a.second.used < b.second.used);
        });
        if (!oldest->second.pending) mEntries.erase(oldest);
    }
    Entry& e = mEntries[uid];
    e.used = now;
    if (e.known) {
        // With fresh at 30000 ms, an entry fetched 31 s ago is queued again while its old groups
        // are returned.
        if (now - e.fetched >= mSettings.fresh) ask(uid, e);
        return e.gids;
    }
    ask(uid, e);
    // Waited for once: while a slow first answer is out, the user's next
    // events go on without it.
    if (e.waited) return {};
    e.waited = true;
    const auto until = now + mSettings.firstWait;
    // The wait also ends when the entry has been erased.
    mAnswered.wait_until(guard, until, [&] {
        auto it = mEntries.find(uid);
        return it == mEntries.end() || it->second.known;
    });
    auto it = mEntries.find(uid);
    return it != mEntries.end() && it->second.known ? it->second.gids : std::vector<std::uint32_t>{};
}

void GroupCache::run(std::stop_token stop) {
    std::unique_lock guard(mLock);
    while (!stop.stop_requested()) {
        // The wait returns false once stop is requested, ending the thread.
        if (!mWork.wait(guard, stop, [&] { return !mAsked.empty(); })) break;
        const std::uint32_t uid = mAsked.front();
        mAsked.pop_front();
        guard.unlock();
        std::optional<std::vector<std::uint32_t>> gids = mLoader(uid);
        guard.lock();
        auto it = mEntries.find(uid);
        // An answer for an entry no longer in the table is dropped.
        if (it == mEntries.end()) continue;
        Entry& e = it->second;
        e.pending = false;
        e.fetched = Clock::now();
        // A failed look-up keeps what was known; a user the database does not know has no groups.
        if (gids || !e.known) e.gids = gids.value_or(std::vector<std::uint32_t>{});
        e.known = true;
        mAnswered.notify_all();
    }
}

}  // namespace tarvelle::kpeer
