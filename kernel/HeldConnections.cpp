#include "HeldConnections.h"

#include "ControlArgs.h"
#include "PeerInternal.h"
#include "base/Diagnostics.h"

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kDecidedKept = 4096;

const char* verdictName(std::uint32_t v) {
    switch (v) {
        case Act3::kAllow: return "allow";
        case Act3::kDeny: return "deny";
        case Act3::kDefer: return "defer";
    }
    return "?";
}

}  // namespace

HeldConnections::~HeldConnections() {
    for (const auto& [id, h] : mHeld) mLoop.cancelTimer(h.timer);
}

std::uint32_t HeldConnections::hold(const RuleEntry& handler, const SocketEvent& event, std::uint32_t eventId,
                                    std::uint32_t ruleId) {
    std::uint32_t id = mNextHeldId++;
    if (mNextHeldId == 0) mNextHeldId = 1;
    while (mHeld.contains(id) || id == 0) id = mNextHeldId++;
    Held h;
    h.client = handler.owner;
    h.tran = handler.ownerTran;
    h.ruleId = ruleId;
    h.eventId = eventId;
    h.source = event.source;
    h.timer = mLoop.addTimer(EventLoop::Clock::now() + mSettings.verdictTimeout,
                             [this, id] { resolve(id, mSettings.defaultVerdict, "timeout"); });
    if (Client* owner = mSessions.open(handler.owner)) {
        auto m = makeMesg(handler.ownerTran, Act1::kSocket, Act2::kAuthorize, Act3::kRequest);
        m->setArg1(id);
        mSessions.send(*owner, EasyTrans(std::move(m), sockRecord(event, id)));
    }
    mHeld.emplace(id, h);
    return id;
}

bool HeldConnections::verdict(Client& c, const TransRef& t) {
    const TarvelleMesg& m = *t->mesg();
    if (m.act3() != Act3::kAllow && m.act3() != Act3::kDeny && m.act3() != Act3::kDefer) return false;
    if (!mSessions.memberOrPrivileged(c)) {
        mSessions.refuse(c, m, "verdict");
        return true;
    }
    // Only the handler's own connection, under its tran and for a held id, counts.
    auto it = mHeld.find(m.arg1());
    if (it == mHeld.end() || it->second.client != c.id || it->second.tran != m.tran()) {
        diag("KernelPeer::handleVerdict", "%s: verdict %u for no held connection %u (tran %u); ignored",
             c.describe().c_str(), m.act3(), m.arg1(), m.tran());
        return true;
    }
    if (m.act3() == Act3::kDefer) {
        it->second.deferred = true;
        return true;
    }
    resolve(m.arg1(), m.act3(), "handler");
    return true;
}

void HeldConnections::resolve(std::uint32_t id, std::uint32_t verdict, const char* how) {
    auto it = mHeld.find(id);
    if (it == mHeld.end()) return;
    const Held h = it->second;
    mHeld.erase(it);
    mLoop.cancelTimer(h.timer);
    mDecided[id] = Outcome{verdict, how};
    mDecidedOrder.push_back(id);
    while (mDecidedOrder.size() > kDecidedKept) {
        mDecided.erase(mDecidedOrder.front());
        mDecidedOrder.pop_front();
    }
    if (h.source)
        h.source->verdict(h.eventId, verdict == Act3::kAllow ? Decision::Verdict::Allow : Decision::Verdict::Deny);
}

void HeldConnections::clientGone(std::uint64_t client) {
    std::vector<std::uint32_t> gone;
    for (const auto& [id, h] : mHeld)
        if (h.client == client) gone.push_back(id);
    for (std::uint32_t id : gone) resolve(id, mSettings.defaultVerdict, "disconnect");
}

nlohmann::json HeldConnections::heldAnswer(const nlohmann::json& r) const {
    const ControlArgs args(r, r.value("cmd", ""), {"id"});
    if (args.has("id")) {
        const std::uint32_t id = args.u32("id");
        if (auto it = mHeld.find(id); it != mHeld.end())
            return {{"ok", true}, {"id", id}, {"state", it->second.deferred ? "deferred" : "held"}};
        if (auto it = mDecided.find(id); it != mDecided.end())
            return {{"ok", true}, {"id", id}, {"state", verdictName(it->second.verdict)}, {"how", it->second.how}};
        return {{"ok", false}, {"error", "no held connection " + std::to_string(id)}};
    }
    nlohmann::json held = nlohmann::json::array();
    for (const auto& [id, h] : mHeld)
        held.push_back({{"id", id}, {"client", h.client}, {"tran", h.tran}, {"rule", h.ruleId},
                        {"deferred", h.deferred}});
    return {{"ok", true}, {"held", std::move(held)}};
}

}  // namespace tarvelle::kpeer
