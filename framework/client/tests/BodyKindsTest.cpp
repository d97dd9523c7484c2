// Every record kind is registered with its category and its transaction type.
#include <gtest/gtest.h>

#include <typeinfo>

#include "client/DNSCache.h"
#include "client/SockTrans.h"
#include "records/TarvelleIntf.h"
#include "records/TarvelleLogr.h"
#include "records/TarvellePckt.h"
#include "records/TarvelleProc.h"
#include "records/TarvelleRule.h"
#include "records/TarvelleSock.h"
#include "records/TarvelleStat.h"
#include "records/TarvelleSyst.h"
#include "support/RecordWires.h"

using namespace tarvelle;
using tarvelle::test::kProcWire;

// Each registered body kind is looked up both by its record tag and by the message's act1 value.
// The two numbers differ for several kinds (64 and 4 for proc, 512 and 64 for syst), so each row
// pins both.
TEST(BodyKinds, EachRecordIsRegisteredWithItsCategory) {
    struct Kind {
        std::uint32_t tag;
        std::uint32_t act1;
        const char* exception;
        const std::type_info& record;
        const std::type_info& trans;
    };
    const Kind kinds[] = {
        {1, 1, "TarvelleSockDeserializeException", typeid(TarvelleSock), typeid(SockTrans)},
        {8, 8, "TarvelleRuleDeserializeException", typeid(TarvelleRule), typeid(RuleTrans)},
        {64, 4, "TarvelleProcDeserializeException", typeid(TarvelleProc), typeid(ProcTrans)},
        {128, 128, "TarvelleLogrDeserializeException", typeid(TarvelleLogr), typeid(LogrTrans)},
        {256, 256, "TarvelleIntfDeserializeException", typeid(TarvelleIntf), typeid(IntfTrans)},
        {512, 64, "TarvelleSystDeserializeException", typeid(TarvelleSyst), typeid(SystTrans)},
        {1024, 512, "TarvelleStatDeserializeException", typeid(TarvelleStat), typeid(StatTrans)},
        {2048, 1024, "TarvellePcktDeserializeException", typeid(TarvellePckt), typeid(PcktTrans)},
    };
    for (const Kind& k : kinds) {
        const BodyKind* byTag = bodyKindForTag(k.tag);
        ASSERT_NE(byTag, nullptr) << k.tag;
        // Lookup by act1 must return the very same registry entry pointer as lookup by tag, not
        // merely an equal entry.
        EXPECT_EQ(bodyKindForAct1(k.act1), byTag) << k.tag;
        EXPECT_EQ(byTag->act1, k.act1);
        EXPECT_STREQ(byTag->deserializeException, k.exception);
        // makeRecord must give a fresh record whose dynamic type is the kind's own record class.
        CodableRef record = byTag->makeRecord();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(typeid(*record), k.record);

        // An empty message is enough here; the checks below only demand that the transaction hands
        // back the same message and record pointers it was given.
        auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
        TransRef withBody = byTag->makeTrans(mesg, record);
        // A null record still yields a transaction of the kind's own type, but one whose
        // serializeBody gives no value.
        TransRef bodiless = byTag->makeTrans(mesg, nullptr);
        EXPECT_EQ(typeid(*withBody), k.trans);
        EXPECT_EQ(withBody->body(), record);
        EXPECT_EQ(withBody->mesg(), mesg);
        EXPECT_EQ(typeid(*bodiless), k.trans);
        EXPECT_EQ(bodiless->body(), nullptr);
        EXPECT_EQ(bodiless->serializeBody(), std::nullopt);
    }
    // DNS entries come only as bodies: a bodiless DNS message makes nothing.
    const BodyKind* dns = bodyKindForTag(16);
    ASSERT_NE(dns, nullptr);
    EXPECT_STREQ(dns->deserializeException, "TarvelleAddrDeserializeException");
    EXPECT_EQ(bodyKindForAct1(16), nullptr);
}

TEST(BodyKinds, TransactionsSendTheirRecordWithItsTag) {
    auto proc = std::make_shared<TarvelleProc>();
    // The shared proc wire, parsed from offset 4, must report 19; serializing it back must then
    // reproduce every byte of kProcWire, tag included.
    ASSERT_EQ(proc->deserialize(kProcWire, 4), 19);
    ProcTrans t(std::make_shared<TarvelleMesg>(ValueMap{}), proc);
    EXPECT_EQ(t.serializeBody(), kProcWire);
    // Only the flag is checked here; serializeBody is not called again after setting it.
    t.setNoBody(true);
    EXPECT_TRUE(t.getNoBody());
}
