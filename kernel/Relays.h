// Relays between the applications and the daemon (user and group lists, log
// reads), and the peer's own process-path questions to the daemon. Owns the
// relays with their time-out timers and the recent questions.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "EventLoop.h"
#include "Subscriptions.h"
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

class Relays {
public:
    Relays(EventLoop& loop, Sessions& sessions, Subscriptions& subs, const PeerSettings& settings)
        : mLoop(loop), mSessions(sessions), mSubs(subs), mSettings(settings) {}
    ~Relays();
    Relays(const Relays&) = delete;
    Relays& operator=(const Relays&) = delete;

    // Routes. systemSelect: the daemon's list reply, or an application's list request.
    bool systemSelect(Client& c, const TransRef& t);
    bool logRequest(Client& c, const TransRef& t);
    bool logReply(Client& c, const TransRef& t);
    // The daemon's answer to a path question; runs before the process table.
    bool pathAnswer(Client& c, const TransRef& t);

    // List requests that waited for the daemon go to its new list handler.
    void forwardPendingLists();
    void clientGone(std::uint64_t client);

    // Test control.
    nlohmann::json askPathAnswer(const nlohmann::json& request);
    nlohmann::json relaysAnswer(const nlohmann::json& request) const;

private:
    enum class RelayKind { UserList, GroupList, LogRead };
    struct Relay {
        RelayKind kind = RelayKind::UserList;
        std::uint64_t asker = 0;
        MesgRef request;            // the asker's message, for the words of its answers
        std::uint64_t handler = 0;  // the daemon's connection once forwarded
        EventLoop::TimerId timer = 0;
    };
    struct Question {
        std::uint32_t pid = 0;
        std::uint64_t handler = 0;
        std::string state;  // "asked", "found", "not-found", "unanswered"
        std::string path;
    };
    void listRequest(Client& c, const TarvelleMesg& m);
    void listReply(Client& c, const TransRef& t);
    void forwardList(std::uint32_t token, Relay& r);
    std::uint32_t freeToken();
    // (Re)starts the relay's time-out.
    void arm(std::uint32_t token, Relay& r);
    void expire(std::uint32_t token);
    void erase(std::map<std::uint32_t, Relay>::iterator it);
    void answerAsker(const Relay& r, std::uint32_t act3, std::optional<Data> body);

    EventLoop& mLoop;
    Sessions& mSessions;
    Subscriptions& mSubs;
    const PeerSettings& mSettings;
    std::map<std::uint32_t, Relay> mRelays;  // by token
    std::uint32_t mNextToken = 1;
    std::map<std::uint32_t, Question> mQuestions;  // by question id
    std::deque<std::uint32_t> mQuestionOrder;
    std::uint32_t mNextQuestion = 1;
};

}  // namespace tarvelle::kpeer
