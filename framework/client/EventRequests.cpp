// Requests of the event and query records to the kernel peer, the
// daemon's user and group list replies and the verdicts on socket events.
#include "client/RequestBuilder.h"
#include "client/SockTrans.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"

namespace tarvelle {

using requests::Answer;
using requests::callback;
using requests::send;
using requests::Words;

namespace {

// Always yields five words, with unused arguments set to 0: syst(Act2::kDelete) is {kSystem,
// kDelete, 0, 0, 0}.
Words syst(std::uint32_t act2, std::uint32_t arg1 = 0, std::uint32_t arg2 = 0, std::uint32_t arg3 = 0) {
    return Words{Act1::kSystem, act2, arg1, arg2, arg3};
}

// TarvelleSyst::listReply builds the reply from the received request, the list and the kind. When
// it returns null, nothing is queued and null is returned.
std::shared_ptr<SystTrans> replyWithList(const TransRef& request, const AccountMap* list, AccountKind kind,
                                         Tarvelle* client) {
    auto reply = TarvelleSyst::listReply(request, list, kind);
    // No callback: nothing is registered and the request's id is kept.
    if (reply) requests::clientOrDefault(client).queueRequest(reply);
    // The reply is returned so the caller can see whether one was built.
    return reply;
}

}  // namespace

// ---- Socket ----------------------------------------------------------------

std::shared_ptr<SockTrans> TarvelleSock::sockSelect(std::uint32_t arg, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Tarvelle* client) {
    // arg is the third word. No body record goes with it, and the callback carries no context.
    return send<SockTrans>(client, Words{Act1::kSocket, Act2::kSelect, arg}, nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

// ---- Process ---------------------------------------------------------------

std::shared_ptr<ProcTrans> TarvelleProc::insertProcLookupHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                                 Tarvelle* client) {
    // The lookup and change handlers differ only in their third word, and the change handler also
    // takes a context.
    return send<ProcTrans>(client, Words{Act1::kProcess, Act2::kInsert, ProcWord::kLookup}, nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<ProcTrans> TarvelleProc::insertProcChangeHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                                 Transaction::Context ctx, Tarvelle* client) {
    return send<ProcTrans>(client, Words{Act1::kProcess, Act2::kInsert, ProcWord::kChange}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<ProcTrans> TarvelleProc::insertProc(const std::shared_ptr<TarvelleProc>& proc,
                                                    std::shared_ptr<void> obj, Transaction::Selector sel,
                                                    Transaction::Context ctx, Tarvelle* client) {
    // A null proc sends nothing and returns null.
    if (!proc) return nullptr;
    // A missing pid or ppid is sent as 0, and the proc itself travels as the body. Unlike
    // selectProc, this passes Answer::Optional.
    return send<ProcTrans>(client, Words{Act1::kProcess, Act2::kInsert, proc->pid().value_or(0), proc->ppid().value_or(0)},
                           proc, callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<ProcTrans> TarvelleProc::selectProc(const std::shared_ptr<TarvelleProc>& proc,
                                                    std::shared_ptr<void> obj, Transaction::Selector sel,
                                                    Transaction::Context ctx, Tarvelle* client) {
    // Unlike insertProc, a null proc or a missing pid still sends a request, for pid 0.
    const std::uint32_t pid = proc ? proc->pid().value_or(0) : 0;
    return send<ProcTrans>(client, Words{Act1::kProcess, Act2::kSelect, pid}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

// ---- Log -------------------------------------------------------------------

std::shared_ptr<LogrTrans> TarvelleLogr::insertLogrHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Tarvelle* client) {
    // Inserting the log handler passes Answer::Required, while deleting it passes
    // Answer::Optional.
    return send<LogrTrans>(client, Words{Act1::kLog, Act2::kInsert}, nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<LogrTrans> TarvelleLogr::deleteLogrHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Tarvelle* client) {
    return send<LogrTrans>(client, Words{Act1::kLog, Act2::kDelete}, nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Optional);
}

std::shared_ptr<LogrTrans> TarvelleLogr::selectLogrForRule(const std::shared_ptr<TarvelleRule>& rule,
                                                           std::uint32_t date, std::uint32_t startPos,
                                                           std::uint32_t count, std::shared_ptr<void> obj,
                                                           Transaction::Selector sel, Tarvelle* client) {
    if (!rule) return nullptr;
    // The rule is named by its created and uniqueId fields, each 0 when missing, followed by date,
    // startPos and count, for seven words in all.
    Words w{Act1::kLog, Act2::kSelect, rule->created().value_or(0), rule->uniqueId().value_or(0), date, startPos,
            count};
    return send<LogrTrans>(client, w, nullptr, callback(std::move(obj), std::move(sel)), Answer::Required);
}

// ---- Interface -------------------------------------------------------------

std::shared_ptr<IntfTrans> TarvelleIntf::selectIntf(std::uint32_t, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Transaction::Context ctx,
                                                    Tarvelle* client) {
    // The first argument is not used; the request carries only the two action words.
    return send<IntfTrans>(client, Words{Act1::kInterface, Act2::kSelect}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

// ---- System ----------------------------------------------------------------

std::shared_ptr<SystTrans> TarvelleSyst::systInsertName(const std::string& name, std::shared_ptr<void> obj,
                                                        Transaction::Selector sel, Tarvelle* client) {
    // All of the name's bytes, no terminator: the peer takes the length from the data.
    return send<SystTrans>(client, syst(Act2::kInsert, SystWord::kName), std::make_shared<TarvelleSyst>(),
                           callback(std::move(obj), std::move(sel)), Answer::Optional, Data(name.begin(), name.end()));
}

std::shared_ptr<SystTrans> TarvelleSyst::systInsertRulesIn(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Tarvelle* client) {
    return send<SystTrans>(client, syst(Act2::kInsert, SystWord::kRulesIn), std::make_shared<TarvelleSyst>(),
                           callback(std::move(obj), std::move(sel)), Answer::Optional);
}

// The hangup, user-list and group-list handlers differ only in the SystWord in the third position.
std::shared_ptr<SystTrans> TarvelleSyst::systInsertHangupHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                                 Tarvelle* client) {
    return send<SystTrans>(client, syst(Act2::kInsert, SystWord::kHangup), nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<SystTrans> TarvelleSyst::systInsertUserHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                               Tarvelle* client) {
    return send<SystTrans>(client, syst(Act2::kInsert, SystWord::kUserList), nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<SystTrans> TarvelleSyst::systInsertGroupHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                                Tarvelle* client) {
    return send<SystTrans>(client, syst(Act2::kInsert, SystWord::kGroupList), nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Required);
}

std::shared_ptr<SystTrans> TarvelleSyst::systDeleteHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Tarvelle* client) {
    // No SystWord is given, so all three argument words are 0.
    return send<SystTrans>(client, syst(Act2::kDelete), nullptr, callback(std::move(obj), std::move(sel)),
                           Answer::Optional);
}

std::shared_ptr<SystTrans> TarvelleSyst::systAuthorize(std::uint32_t first, std::uint32_t timeout,
                                                       std::shared_ptr<void> obj, Transaction::Selector sel,
                                                       Transaction::Context ctx, Tarvelle* client) {
    // The fourth word selects authorise (1) or deauthorise (0). For example, systAuthorize(7, 30)
    // sends {kSystem, kAuthorize, 7, 1, 30}.
    return send<SystTrans>(client, syst(Act2::kAuthorize, first, 1, timeout), nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<SystTrans> TarvelleSyst::systDeauthorize(std::uint32_t first, std::shared_ptr<void> obj,
                                                         Transaction::Selector sel, Transaction::Context ctx,
                                                         Tarvelle* client) {
    // The timeout word defaults to 0 here, so systDeauthorize(7) sends {kSystem, kAuthorize, 7, 0,
    // 0}.
    return send<SystTrans>(client, syst(Act2::kAuthorize, first, 0), nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<SystTrans> TarvelleSyst::systHangup(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                    Transaction::Context ctx, Tarvelle* client) {
    // Uses the same SystWord::kHangup as systInsertHangupHandler, but with kSelect instead of
    // kInsert.
    return send<SystTrans>(client, syst(Act2::kSelect, SystWord::kHangup), nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<SystTrans> TarvelleSyst::systNotice(const std::string& text, std::shared_ptr<void> obj,
                                                    Transaction::Selector sel, Tarvelle* client) {
    // The text bytes go as data with no terminator, the same way systInsertName sends its name.
    return send<SystTrans>(client, syst(Act2::kSelect, SystWord::kNotice), nullptr,
                           callback(std::move(obj), std::move(sel)), Answer::Optional, Data(text.begin(), text.end()));
}

std::shared_ptr<SystTrans> TarvelleSyst::systSelectUserList(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                            Transaction::Context ctx, Tarvelle* client) {
    // The user-list and group-list selects differ only in their SystWord, and both pass
    // Answer::Required.
    return send<SystTrans>(client, syst(Act2::kSelect, SystWord::kUserList), nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<SystTrans> TarvelleSyst::systSelectGroupList(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                             Transaction::Context ctx, Tarvelle* client) {
    return send<SystTrans>(client, syst(Act2::kSelect, SystWord::kGroupList), nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<SystTrans> TarvelleSyst::systReplyWithUserList(const TransRef& request, const AccountMap* list,
                                                               Tarvelle* client) {
    // Shares replyWithList with the group variant; only the AccountKind differs.
    return replyWithList(request, list, AccountKind::Users, client);
}

std::shared_ptr<SystTrans> TarvelleSyst::systReplyWithGroupList(const TransRef& request, const AccountMap* list,
                                                                Tarvelle* client) {
    return replyWithList(request, list, AccountKind::Groups, client);
}

// ---- Statistics and packets --------------------------------------------------

std::shared_ptr<StatTrans> TarvelleStat::statInsertHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Transaction::Context ctx, Tarvelle* client) {
    // The statistics handler is inserted with Answer::Required and deleted with Answer::Optional,
    // the same pairing the packet handlers use.
    return send<StatTrans>(client, Words{Act1::kStatistics, Act2::kInsert}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<StatTrans> TarvelleStat::statDeleteHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Transaction::Context ctx, Tarvelle* client) {
    return send<StatTrans>(client, Words{Act1::kStatistics, Act2::kDelete}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<PcktTrans> TarvellePckt::pcktInsertHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Transaction::Context ctx, Tarvelle* client) {
    // The packet handler calls carry only two words and no body, like the statistics ones.
    return send<PcktTrans>(client, Words{Act1::kPacket, Act2::kInsert}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Required);
}

std::shared_ptr<PcktTrans> TarvellePckt::pcktDeleteHandler(std::shared_ptr<void> obj, Transaction::Selector sel,
                                                           Transaction::Context ctx, Tarvelle* client) {
    return send<PcktTrans>(client, Words{Act1::kPacket, Act2::kDelete}, nullptr,
                           callback(std::move(obj), std::move(sel), std::move(ctx)), Answer::Optional);
}

std::shared_ptr<EasyTrans> TarvelleSock::connAuthReply(const MesgRef& mesg, std::uint32_t verdict) {
    // A null message builds no reply.
    if (!mesg) return nullptr;
    // A copy, so the received message the caller still holds is never
    // changed while the sender thread reads the reply.
    auto reply = std::make_shared<TarvelleMesg>(mesg->values());
    // The reply keeps every word of the received message except the third action word, which now
    // holds the verdict.
    reply->setAct3(verdict);
    // Only builds the reply; connAuth queues it.
    return std::make_shared<EasyTrans>(std::move(reply), std::nullopt);
}

void TarvelleSock::connAuth(std::uint32_t verdict, const MesgRef& mesg) {
    // Goes straight to the shared instance's send queue rather than through queueRequest. A null
    // message queues nothing.
    if (auto reply = connAuthReply(mesg, verdict)) Tarvelle::getInstance().addTransToSendQueue(reply);
}

}  // namespace tarvelle
