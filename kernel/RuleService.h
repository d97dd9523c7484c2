// The rule list as clients change and read it: inserts, updates, deletes and
// listings with their echoes to the rule-change handlers, and the watch on
// the processes of Quit rules (their rules go when the process ends). Owns
// the rule table, the run's start stamp and the process watches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>

#include "EventLoop.h"
#include "RuleTable.h"
#include "Subscriptions.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class RuleService {
public:
    RuleService(EventLoop& loop, Sessions& sessions, Subscriptions& subs);
    ~RuleService();
    RuleService(const RuleService&) = delete;
    RuleService& operator=(const RuleService&) = delete;

    // Told of every rule inserted or updated, after its echo.
    void onStored(std::function<void(const TarvelleRule&)> handler) { mOnStored = std::move(handler); }
    // Told of every rule removed, after its echo.
    void onRemoved(std::function<void(const RuleEntry&)> handler) { mOnRemoved = std::move(handler); }

    // Routes. A rule request whose body is no rule is refused before the table.
    bool notARule(Client& c, const TransRef& t);
    bool insert(Client& c, const TransRef& t);
    bool update(Client& c, const TransRef& t);
    bool updateWithoutRule(Client& c, const TransRef& t);
    bool remove(Client& c, const TransRef& t);
    bool select(Client& c, const TransRef& t);

    const RuleTable& table() const { return mRules; }
    // Its system rules go with a client.
    void clientGone(std::uint64_t client);
    // Test control: the list with positions and owners.
    nlohmann::json rulesAnswer(const nlohmann::json& request) const;

private:
    // Every rule-change handler whose list and term match hears the change.
    void echo(std::uint32_t act2, const TarvelleRule& rule, bool withBody);
    void removeWithEcho(std::uint32_t ruleId);
    void watchQuitRule(const TarvelleRule& rule);
    void unwatch(pid_t pid);
    void unwatchIfUnused(pid_t pid);
    void processExited(pid_t pid);

    EventLoop& mLoop;
    Sessions& mSessions;
    Subscriptions& mSubs;
    std::function<void(const TarvelleRule&)> mOnStored;
    std::function<void(const RuleEntry&)> mOnRemoved;
    RuleTable mRules;
    // This run's start stamp, sent in the end message of every rule listing
    // (arg4 the start time, arg5 a random word): a client that saw another
    // stamp before knows the rule list was made afresh since.
    std::uint32_t mStartTime = 0;
    std::uint32_t mStartNonce = 0;
    std::map<pid_t, int> mWatched;  // pid of Quit rules -> its pidfd
};

}  // namespace tarvelle::kpeer
