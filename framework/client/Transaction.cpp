/*
 * Holds a transaction's callback and calls it with what arrived, and keeps the process-wide
 * registry of body kinds. Kinds live in a map by tag; act1 maps only to a tag, so an act1 lookup
 * goes through both maps under one mutex.
 */
#include "client/Transaction.h"

#include <map>
#include <mutex>

#include "client/TarvelleException.h"

namespace tarvelle {

// Leaves the context unchanged, so one set earlier stays.
void Transaction::setCallback(std::shared_ptr<void> obj, Selector sel) {
    mCallbackObj = std::move(obj);
    mCallbackSel = std::move(sel);
}

void Transaction::setCallback(std::shared_ptr<void> obj, Selector sel, Context ctx) {
    mCallbackObj = std::move(obj);
    mCallbackSel = std::move(sel);
    mCallbackCtx = std::move(ctx);
}

std::optional<Data> Transaction::serializeBody() const { return std::nullopt; }

void Transaction::callHandlerWithTrans(const TransRef& received) const {
    if (!mCallbackObj || !mCallbackSel)
        throw TransactionCallbackException(
                                "-[Transaction callHandlerWithTrans:].. nill callback parameters");
    // The object is passed as a raw pointer; this transaction keeps owning it for the call.
    mCallbackSel(mCallbackObj.get(), received, mCallbackCtx);
}

bool Transaction::isEqual(const Transaction* other) const {
    // Without a message on either side the answer is false, even for the same object.
    return other && other->mMesg && mMesg && other->mMesg->tran() == mMesg->tran();
}

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::uint32_t, BodyKind> byTag;
    std::map<std::uint32_t, std::uint32_t> tagByAct1;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool registerBodyKind(const BodyKind& kind) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // A kind with an existing tag replaces the earlier one; act1 0 adds no act1 entry.
    r.byTag[kind.tag] = kind;
    if (kind.act1) r.tagByAct1[kind.act1] = kind.tag;
    return true;
}

// Kinds are registered while the library loads and never removed, so the
// pointers handed out stay valid.
const BodyKind* bodyKindForTag(std::uint32_t tag) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.byTag.find(tag);
    return it == r.byTag.end() ? nullptr : &it->second;
}

const BodyKind* bodyKindForAct1(std::uint32_t act1) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.tagByAct1.find(act1);
    if (it == r.tagByAct1.end()) return nullptr;
    auto k = r.byTag.find(it->second);
    return k == r.byTag.end() ? nullptr : &k->second;
}

}  // namespace tarvelle
