// User and group list answers.
#include <algorithm>

#include "base/Diagnostics.h"
#include "client/TarvelleException.h"
#include "daemon/AccountService.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

namespace {


}  // namespace

// mSelf wraps this with a deleter that does nothing, so handing it out as the handler object never
// lets a shared owner delete the service.
AccountListService::AccountListService(Tarvelle& client, const DaemonSettings& settings, std::stop_token stop)
    : mClient(client), mRequests(client), mSettings(settings), mStop(std::move(stop)), mSelf(this, [](void*) {}) {}

AccountListService::~AccountListService() {
    // The waiting thread is ended first, which drops its pending requests unanswered; then the
    // loader is joined.
    stopListWaiting();
    joinLoader();
}

void AccountListService::registerListHandlers() {
    // One selector serves both the user and the group handler; the callback tells them apart by
    // arg1.
    const auto lists = Transaction::selector(&AccountListService::systUserGroupHandlerCallback);
    mRequests.systInsertUserHandler(self(), lists);
    mRequests.systInsertGroupHandler(self(), lists);
}

void AccountListService::startLoader() {
    // exchange(true) lets only the first call start the thread; a stop already requested returns
    // before the flag is set, so no loader runs.
    if (mStop.stop_requested() || mLoaderStarted.exchange(true)) return;
    mLoaderThread = std::jthread([this] { loadUserGroupLists(); });
}

void AccountListService::joinLoader() {
    // The thread-id check keeps a call made on the loader thread itself from joining its own
    // thread, which std::thread::join rejects by throwing.
    if (mLoaderThread.joinable() && mLoaderThread.get_id() != std::this_thread::get_id()) mLoaderThread.join();
}

void AccountListService::loadUserGroupLists() {
    try {
        // Each list is loaded only if it is not there yet. A failure is logged and the lists still
        // count as loaded, and waiters are woken to take whatever exists or fail at their
        // deadline.
        if (!mLists.localUsers()) mLists.initLocalUserList();
        if (!mLists.localGroups()) mLists.initLocalGroupList();
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::loadUserGroupLists", "%s", e.what());
    }
    mListsLoaded = true;
    listsChanged();
}

void AccountListService::systUserGroupHandlerCallback(const TransRef& received, const Ctx&) {
    const MesgRef& m = received ? received->mesg() : nullptr;
    // A null transaction, a missing message or any act3 other than a request is ignored without a
    // reply.
    if (!m || m->act3() != Act3::kRequest) return;
    try {
        if (m->arg1() == SystWord::kUserList || m->arg1() == SystWord::kGroupList) {
            const AccountKind kind = m->arg1() == SystWord::kUserList ? AccountKind::Users : AccountKind::Groups;
            if (!replyWithList(received, kind)) waitForLists(received, kind);
        } else {
            // Any other arg1 is answered as a user list with no list given.
            TarvelleSyst::systReplyWithUserList(received, nullptr, &mClient);
        }
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::systUserGroupHandlerCallback", "%s %s", e.name().c_str(), e.reason().c_str());
    }
}

bool AccountListService::replyWithList(const TransRef& request, AccountKind kind) {
    const AccountList list = kind == AccountKind::Users ? mLists.localUsers() : mLists.localGroups();
    // A list that is not loaded yet sends nothing, and the false lets the caller queue the
    // request.
    if (!list) return false;
    if (kind == AccountKind::Users)
        TarvelleSyst::systReplyWithUserList(request, list.get(), &mClient);
    else
        TarvelleSyst::systReplyWithGroupList(request, list.get(), &mClient);
    return true;
}

void AccountListService::replyListFailed(const TransRef& request) {
    // The failure reply copies the request's message values, changes act3 to kListFailed, and is
    // sent without a body.
    auto mesg = std::make_shared<TarvelleMesg>(request->mesg()->values());
    mesg->setAct3(Act3::kListFailed);
    auto reply = std::make_shared<Transaction>(std::move(mesg));
    reply->setNoBody(true);
    mClient.addTransToSendQueue(reply);
}

// The request is answered by the one waiting thread: when the lists load, or
// once its checks have all failed.
void AccountListService::waitForLists(const TransRef& request, AccountKind kind) {
    // A negative listChecks counts as 0, so the deadline is the arrival time. Example: 30 checks
    // with a 1000 ms gap give a deadline 30 s after arrival.
    const auto checks = std::max(mSettings.listChecks, 0);
    std::lock_guard guard(mListWaitLock);
    // After stopListWaiting, new requests are dropped here unanswered and no thread is started.
    if (mListWaitEnd) return;
    mListRequests.push_back(ListRequest{request, kind, std::chrono::steady_clock::now() + mSettings.listCheckGap * checks});
    if (!mListWaitThread.joinable()) mListWaitThread = std::jthread([this] { listWaitLoop(); });
    mListWait.notify_all();
}

void AccountListService::listsChanged() {
    {
        std::lock_guard guard(mListWaitLock);
        // The flag is set under the lock so the loop cannot miss it between testing its predicate
        // and going to sleep.
        mListsChanged = true;
    }
    mListWait.notify_all();
}

void AccountListService::listWaitLoop() {
    std::unique_lock guard(mListWaitLock);
    while (!mListWaitEnd) {
        if (mListRequests.empty()) {
            mListWait.wait(guard, [this] { return mListWaitEnd || !mListRequests.empty(); });
            continue;
        }
        // Requests are kept in arrival order, so the first is the first due.
        const auto due = mListRequests.front().deadline;
        // The loop wakes at the front request's deadline or on a list change, and then retries
        // every queued request, not only the front one.
        mListWait.wait_until(guard, due, [this] { return mListWaitEnd || mListsChanged; });
        if (mListWaitEnd) break;
        // Cleared before the pass, so the next wait sleeps until a later deadline or a new change.
        mListsChanged = false;
        const auto now = std::chrono::steady_clock::now();
        // Answered under the lock (queueing never blocks), so requests dropped
        // with their connection are never answered afterwards.
        std::deque<ListRequest> still;
        // Each request is answered if its list is there, or failed once past its deadline, or
        // dropped after a logged exception; the rest keep their order in still.
        for (ListRequest& r : mListRequests) {
            try {
                if (replyWithList(r.request, r.kind)) continue;
                if (now >= r.deadline) {
                    replyListFailed(r.request);
                    continue;
                }
            } catch (const TarvelleException& e) {
                diag("TarvelleDaemon::systUserGroupHandlerCallbackWait", "%s %s", e.name().c_str(), e.reason().c_str());
                continue;
            }
            still.push_back(std::move(r));
        }
        mListRequests.swap(still);
    }
}

void AccountListService::dropListRequests() {
    std::lock_guard guard(mListWaitLock);
    // The waiting thread keeps running and goes back to sleeping on an empty queue.
    mListRequests.clear();
}

void AccountListService::stopListWaiting() {
    {
        std::lock_guard guard(mListWaitLock);
        // The end flag and the clearing happen under the lock; the notify and the join happen
        // outside it. The join is skipped when called on the waiting thread itself.
        mListWaitEnd = true;
        mListRequests.clear();
    }
    mListWait.notify_all();
    if (mListWaitThread.joinable() && mListWaitThread.get_id() != std::this_thread::get_id()) mListWaitThread.join();
}

std::size_t AccountListService::waitingListRequests() {
    std::lock_guard guard(mListWaitLock);
    return mListRequests.size();
}

}  // namespace tarvelle
