/*
 * Exercises the client's Transaction type: a handler transaction stores a target object, a member
 * selector and an optional shared context, and callHandlerWithTrans forwards a received
 * transaction to that target. The tests also cover equality by the transaction id of the attached
 * message, and the three body forms: none, a typed record through BodyTrans, and raw bytes through
 * EasyTrans. A further test covers the registry that maps a wire tag to a record factory and a
 * transaction factory. Note and Listener are local fixtures, and mesgWithTran builds the message
 * each Transaction is constructed from.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/TarvelleException.h"
#include "client/Transaction.h"

using namespace tarvelle;

namespace {

// Minimal record with one string field; encode writes kTag before the declared fields, while
// decode reads only the fields and leaves the tag to the caller.
class Note : public TarvelleObject {
public:
    static constexpr std::uint32_t kTag = 4242;
    static constexpr Field kFields[] = {{"text", FieldKind::String}};
    Note() = default;
    explicit Note(const ValueMap& v) : TarvelleObject(v) {}
    void encode(Data& out) const override {
        hton32(out, kTag);
        encodeFields(out, kFields);
    }
    void decode(Cursor& in) override { decodeFields(in, kFields); }
    // The copy is rebuilt from values(), the key-value form, through the ValueMap constructor.
    CodableRef clone() const override { return std::make_shared<Note>(values()); }
};
using NoteTrans = BodyTrans<Note>;

// Keeps every invocation in order, so a test can check both the transaction and the context each
// call received.
struct Listener {
    std::vector<std::pair<TransRef, Transaction::Context>> calls;
    void heard(const TransRef& t, const Transaction::Context& ctx) { calls.emplace_back(t, ctx); }
};

// An otherwise empty message carrying only a transaction id, which is what isEqual compares.
MesgRef mesgWithTran(std::uint32_t tran) {
    auto m = std::make_shared<TarvelleMesg>(ValueMap{});
    m->setTran(tran);
    return m;
}

}  // namespace

TEST(Transaction, CallbackReceivesTransactionAndContext) {
    auto listener = std::make_shared<Listener>();
    Transaction handler(mesgWithTran(5));
    auto received = std::make_shared<Transaction>(mesgWithTran(5));

    // The first setCallback has no context argument, so the first recorded call must get a null
    // context; the second installs ctx on the same handler.
    handler.setCallback(listener, &Listener::heard);
    handler.callHandlerWithTrans(received);
    auto ctx = std::make_shared<int>(42);
    handler.setCallback(listener, &Listener::heard, ctx);
    handler.callHandlerWithTrans(received);

    ASSERT_EQ(listener->calls.size(), 2u);
    EXPECT_EQ(listener->calls[0].first, received);
    EXPECT_EQ(listener->calls[0].second, nullptr);  // no context: null, never garbage
    EXPECT_EQ(listener->calls[1].second, ctx);
}

TEST(Transaction, MissingCallbackPartsRaise) {
    auto received = std::make_shared<Transaction>(mesgWithTran(1));
    // One handler lacks the target object and the other the selector; either gap must make
    // callHandlerWithTrans throw.
    Transaction noObject(mesgWithTran(1), nullptr, Transaction::selector(&Listener::heard));
    Transaction noSelector(mesgWithTran(1), std::make_shared<Listener>(), nullptr);
    for (const Transaction* t : {&noObject, &noSelector}) {
        try {
            t->callHandlerWithTrans(received);
            ADD_FAILURE() << "no exception";
        } catch (const TransactionCallbackException& e) {
            EXPECT_EQ(e.name(), "TransactionCallbackException");
            EXPECT_EQ(e.reason(), "-[Transaction callHandlerWithTrans:].. nill callback parameters");
        }
    }
}

TEST(Transaction, ReplacingTheCallbackGivesUpTheEarlierObject) {
    auto first = std::make_shared<Listener>();
    std::weak_ptr<Listener> watch = first;
    Transaction t(mesgWithTran(1));
    // The context set here must survive the later two-argument setCallback, which is checked at
    // the end.
    t.setCallback(first, &Listener::heard, std::make_shared<int>(1));
    // This leaves the transaction as the only owner, so expiry of watch below shows exactly when
    // it releases the listener.
    first.reset();
    EXPECT_FALSE(watch.expired());  // kept alive while it is the callback
    t.setCallback(std::make_shared<Listener>(), &Listener::heard);
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(t.callbackCtx(), nullptr);  // setCallback:sel: keeps the context
}

TEST(Transaction, IsEqualComparesTransactionIds) {
    Transaction a(mesgWithTran(9));
    Transaction sameId(mesgWithTran(9));
    Transaction otherId(mesgWithTran(10));
    // Default-constructed, so there is no message and no id: it equals nothing and nothing equals
    // it.
    Transaction noMesg;
    EXPECT_TRUE(a.isEqual(&sameId));
    EXPECT_FALSE(a.isEqual(&otherId));
    EXPECT_FALSE(a.isEqual(&noMesg));
    EXPECT_FALSE(a.isEqual(nullptr));
    EXPECT_FALSE(noMesg.isEqual(&a));
}

TEST(Transaction, BodyForms) {
    auto note = std::make_shared<Note>();
    note->setObject(Value{std::string("hi")}, "text");
    // kTag written by hton32 in network byte order, then the text field as a length word of 2
    // followed by the bytes of "hi".
    const Data noteBytes{0, 0, 0x10, 0x92, 0, 0, 0, 2, 'h', 'i'};

    // serializeBody comes back empty for a bare Transaction, for a typed body that is null and for
    // raw bytes given as nullopt.
    EXPECT_FALSE(Transaction(mesgWithTran(1)).serializeBody());
    EXPECT_FALSE(NoteTrans(mesgWithTran(1), nullptr).serializeBody());
    EXPECT_FALSE(EasyTrans(mesgWithTran(1), std::nullopt).serializeBody());
    EXPECT_EQ(NoteTrans(mesgWithTran(1), note).serializeBody(), noteBytes);
    EXPECT_EQ(NoteTrans(mesgWithTran(1), note).body(), note);
    // EasyTrans holds bytes only: it serializes them unchanged but has no record, so body() is
    // null.
    EasyTrans easy(mesgWithTran(1), noteBytes);
    EXPECT_EQ(easy.serializeBody(), noteBytes);
    EXPECT_EQ(easy.body(), nullptr);
}

TEST(Transaction, RegisteredBodyKindsBuildTransactions) {
    // Lookup goes by Note::kTag; registering with 0 as the first argument still leaves
    // bodyKindForAct1(0) null, as checked below.
    registerBody<Note, NoteTrans>(0, "NoteDeserializeException");
    const BodyKind* kind = bodyKindForTag(Note::kTag);
    ASSERT_NE(kind, nullptr);
    EXPECT_STREQ(kind->deserializeException, "NoteDeserializeException");
    CodableRef rec = kind->makeRecord();
    // No leading tag here because the record reads only its fields: a length word of 2 and "ok"
    // are consumed as 6 bytes from offset 0.
    const Data wire{0, 0, 0, 2, 'o', 'k'};
    EXPECT_EQ(rec->deserialize(wire, 0), 6);
    // makeTrans must give a NoteTrans wrapping the same record, whose text is then readable by
    // key.
    TransRef t = kind->makeTrans(mesgWithTran(3), rec);
    auto typed = std::dynamic_pointer_cast<NoteTrans>(t);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(*typed->record()->stringForKey("text"), "ok");
    EXPECT_EQ(bodyKindForAct1(0), nullptr);  // act1 0 never makes a bodiless transaction
    // An unregistered tag gives null rather than throwing.
    EXPECT_EQ(bodyKindForTag(0xDEAD), nullptr);
}
