#pragma once

// AccountListService: the local user and group lists and the answers to the
// kernel's list requests.
//
// Who owns what:
//   loader thread  fills mLists once per daemon (after the first merge);
//                  mListsLoaded says it is done.
//   mListWaitLock  mListRequests (requests made before the lists were
//                  there), mListWaitEnd, mListsChanged.
// Threads: the loader (once), and the waiting thread, started by the first
// request that has to wait; it answers every waiting request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "client/Tarvelle.h"
#include "client/UserGroupLists.h"
#include "daemon/DaemonSettings.h"
#include "daemon/KernelRequests.h"

namespace tarvelle {

class AccountListService {
public:
    using Ctx = Transaction::Context;

    AccountListService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop);
    ~AccountListService();
    AccountListService(const AccountListService&) = delete;
    AccountListService& operator=(const AccountListService&) = delete;

    // The user and group list handlers.
    void registerListHandlers();
    void systUserGroupHandlerCallback(const TransRef& received, const Ctx& ctx);

    // Loads the lists on a thread of their own, once.
    void startLoader();
    void loadUserGroupLists();
    // Forgets the waiting requests (their connection ended); the thread stays.
    void dropListRequests();
    // Ends the waiting thread.
    void stopListWaiting();
    void joinLoader();

    UserGroupLists& userGroupLists() { return mLists; }
    bool userGroupListsLoaded() const { return mListsLoaded.load(); }
    std::size_t waitingListRequests();

private:
    struct ListRequest {
        TransRef request;
        AccountKind kind;
        std::chrono::steady_clock::time_point deadline;
    };
    std::shared_ptr<void> self() { return mSelf; }
    void waitForLists(const TransRef& request, AccountKind kind);
    void listWaitLoop();
    // True when answered (the list was there).
    bool replyWithList(const TransRef& request, AccountKind kind);
    void replyListFailed(const TransRef& request);
    void listsChanged();

    Tarvelle& mClient;
    KernelRequests mRequests;
    const DaemonSettings& mSettings;
    const std::stop_token mStop;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object

    UserGroupLists mLists;
    std::atomic<bool> mLoaderStarted{false};
    std::atomic<bool> mListsLoaded{false};
    std::jthread mLoaderThread;

    std::mutex mListWaitLock;
    std::condition_variable mListWait;
    std::deque<ListRequest> mListRequests;
    bool mListWaitEnd = false;
    bool mListsChanged = false;
    std::jthread mListWaitThread;
};

}  // namespace tarvelle
