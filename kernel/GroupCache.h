// The groups of a connecting user, for rules that name groups. The account
// database may ask the network (LDAP, sssd), so look-ups run on a thread of
// the cache's own: the peer's loop takes what the cache holds, and an answer
// older than its freshness is looked up again there while the old one is
// still used. Only a user never seen before is waited for, briefly. Owned by
// EventService; groups() is called on the loop's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tarvelle::kpeer {

class GroupCache {
public:
    using Clock = std::chrono::steady_clock;
    // The user's groups; none when the database could not answer.
    using Loader = std::function<std::optional<std::vector<std::uint32_t>>(std::uint32_t uid)>;
    struct Settings {
        std::chrono::milliseconds fresh{30000};
        // A user not looked up before is waited for this long at most.
        std::chrono::milliseconds firstWait{50};
        std::size_t users = 4096;
    };

    GroupCache();  // the defaults and the account database
    GroupCache(Settings settings, Loader loader);
    ~GroupCache();
    GroupCache(const GroupCache&) = delete;
    GroupCache& operator=(const GroupCache&) = delete;

    // The groups last looked up; empty while the first look-up is still out.
    std::vector<std::uint32_t> groups(std::uint32_t uid);

    // From the account database (getpwuid_r, getgrouplist).
    static std::optional<std::vector<std::uint32_t>> accountGroups(std::uint32_t uid);

private:
    struct Entry {
        std::vector<std::uint32_t> gids;
        bool known = false;
        bool pending = false;
        bool waited = false;
        Clock::time_point fetched;
        Clock::time_point used;
    };
    void ask(std::uint32_t uid, Entry& e);
    void run(std::stop_token stop);

    Settings mSettings;
    Loader mLoader;
    std::mutex mLock;
    std::condition_variable_any mWork;
    std::condition_variable mAnswered;
    std::unordered_map<std::uint32_t, Entry> mEntries;
    std::deque<std::uint32_t> mAsked;
    std::jthread mThread;  // started with the first look-up
};

}  // namespace tarvelle::kpeer
