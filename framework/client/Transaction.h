#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "records/RequestTypes.h"
#include "records/TarvelleMesg.h"

namespace tarvelle {

// One message with its optional body and the callback that hears the answers.
class Transaction {
public:
    using Context = TransContext;
    using Selector = TransSelector;

    Transaction() = default;
    explicit Transaction(MesgRef mesg) : mMesg(std::move(mesg)) {}
    Transaction(MesgRef mesg, std::shared_ptr<void> obj, Selector sel)
        : mCallbackObj(std::move(obj)), mCallbackSel(std::move(sel)), mMesg(std::move(mesg)) {}
    virtual ~Transaction() = default;

    // Binds a member function of the callback object as the selector.
    template <class T>
    static Selector selector(void (T::*method)(const TransRef&, const Context&)) {
        return [method](void* object, const TransRef& received, const Context& ctx) {
            (static_cast<T*>(object)->*method)(received, ctx);
        };
    }

    // setCallback:sel: -- the context is unchanged.
    void setCallback(std::shared_ptr<void> obj, Selector sel);
    // setCallback:sel:ctx:
    void setCallback(std::shared_ptr<void> obj, Selector sel, Context ctx);
    template <class T>
    void setCallback(std::shared_ptr<T> obj, void (T::*method)(const TransRef&, const Context&)) {
        setCallback(std::static_pointer_cast<void>(std::move(obj)), selector(method));
    }
    template <class T>
    void setCallback(std::shared_ptr<T> obj, void (T::*method)(const TransRef&, const Context&), Context ctx) {
        setCallback(std::static_pointer_cast<void>(std::move(obj)), selector(method), std::move(ctx));
    }

    const std::shared_ptr<void>& callbackObj() const { return mCallbackObj; }
    const Selector& callbackSel() const { return mCallbackSel; }
    const Context& callbackCtx() const { return mCallbackCtx; }

    const MesgRef& mesg() const { return mMesg; }
    void setMesg(MesgRef mesg) { mMesg = std::move(mesg); }

    // The body record; none in the base class.
    virtual CodableRef body() const { return nullptr; }
    // The bytes the sender writes as the body record (beginning with its tag), or none.
    virtual std::optional<Data> serializeBody() const;

    void setNoBody(bool noBody) { mNoBody = noBody; }
    bool getNoBody() const { return mNoBody; }

    // Sent by the processor thread to the registered handler with what arrived.
    // Raises "TransactionCallbackException" when object or selector is missing.
    void callHandlerWithTrans(const TransRef& received) const;

    // isEqual: -- the same transaction id.
    bool isEqual(const Transaction* other) const;

private:
    std::shared_ptr<void> mCallbackObj;
    Selector mCallbackSel;
    Context mCallbackCtx;
    bool mNoBody = false;
    MesgRef mMesg;
};

// A transaction carrying one body record of type Body (which may be absent).
template <class Body>
class BodyTrans : public Transaction {
public:
    using BodyRef = std::shared_ptr<Body>;

    BodyTrans() = default;
    BodyTrans(MesgRef mesg, BodyRef body) : Transaction(std::move(mesg)), mBody(std::move(body)) {}
    BodyTrans(MesgRef mesg, BodyRef body, std::shared_ptr<void> obj, Selector sel)
        : Transaction(std::move(mesg), std::move(obj), std::move(sel)), mBody(std::move(body)) {}

    CodableRef body() const override { return mBody; }
    const BodyRef& record() const { return mBody; }
    std::optional<Data> serializeBody() const override {
        if (!mBody) return std::nullopt;
        return mBody->serialize();
    }

private:
    BodyRef mBody;
};

// A body given as ready-made bytes (beginning with a record tag), sent unchanged.
class EasyTrans : public Transaction {
public:
    EasyTrans() = default;
    EasyTrans(MesgRef mesg, std::optional<Data> bytes) : Transaction(std::move(mesg)), mBytes(std::move(bytes)) {}
    EasyTrans(MesgRef mesg, std::optional<Data> bytes, std::shared_ptr<void> obj, Selector sel)
        : Transaction(std::move(mesg), std::move(obj), std::move(sel)), mBytes(std::move(bytes)) {}

    std::optional<Data> serializeBody() const override { return mBytes; }

private:
    std::optional<Data> mBytes;
};

// How the reader turns a received record into a transaction. Each body record
// class registers its kind once; the reader looks kinds up by tag and, for a
// message that came without body, by act1.
struct BodyKind {
    std::uint32_t tag = 0;
    std::uint32_t act1 = 0;                  // 0: no bodiless transaction for this kind
    const char* deserializeException = "";  // e.g. "TarvelleRuleDeserializeException"
    CodableRef (*makeRecord)() = nullptr;
    TransRef (*makeTrans)(MesgRef mesg, CodableRef record) = nullptr;
};

bool registerBodyKind(const BodyKind& kind);
const BodyKind* bodyKindForTag(std::uint32_t tag);
const BodyKind* bodyKindForAct1(std::uint32_t act1);

// The registration every body record class makes, e.g.
//   const bool kRuleKind = registerBody<TarvelleRule, RuleTrans>(Act1::kRule, "TarvelleRuleDeserializeException");
template <class Record, class Trans>
bool registerBody(std::uint32_t act1, const char* exceptionName) {
    return registerBodyKind(BodyKind{
        Record::kTag, act1, exceptionName, []() -> CodableRef { return std::make_shared<Record>(); },
        [](MesgRef mesg, CodableRef record) -> TransRef {
            return std::make_shared<Trans>(std::move(mesg), std::dynamic_pointer_cast<Record>(std::move(record)));
        }});
}

}  // namespace tarvelle
