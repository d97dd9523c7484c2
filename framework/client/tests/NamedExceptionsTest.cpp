/*
 * Provokes each named client failure the cheap way and checks it is thrown as exactly its class
 * with the expected name(). The cases run in order against one client, one temporary root and one
 * tools folder. A case that returns without throwing is reported as a failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

#include "ClientTestSupport.h"
#include "client/ProcessPathClient.h"
#include "client/TarvelleException.h"
#include "client/Utilities.h"
#include "support/ChildProcesses.h"

using namespace tarvelle;
using namespace tarvelle::test;
using tarvelle::test::EnvOverride;
using tarvelle::test::TempDir;

namespace {

// Feeds the whole stream to a fresh reader and drains it. A framing or parse error surfaces as an
// exception from next.
void readStream(const Data& stream) {
    FrameReader reader;
    reader.feed(ByteView(stream.data(), stream.size()));
    while (reader.next([](TransRef) {})) {
    }
}

// Callers catch these by class; logs and messages print the name. Both must
// survive: each failure, provoked the cheap way, arrives as exactly its class
// and still answers the name it always had.
TEST(NamedExceptions, EachFailureArrivesAsItsClassUnderItsName) {
    RunRoot root;
    Tarvelle client(fastSettings());
    Data oversize;
    putWord(oversize, static_cast<std::uint32_t>(kDefaultReadBufferLimit));  // plus the 8-byte header: over
    putWord(oversize, kRuleProbeTag);
    Data cutMesg = TarvelleMesg(ValueMap{}).serialize();
    cutMesg.back() = 9;  // the data blob announces more than there is
    TempDir tools("named-exc");

    struct Case {
        const char* name;
        const std::type_info& type;
        std::function<void()> provoke;
    } cases[] = {
        {"AddTransException", typeid(AddTransException),
         [&] {
             // Up to 1001 adds; the queue limit must reject one before the loop ends, or the case
             // reports no exception.
             for (int i = 0; i <= 1000; ++i) client.addTransToSendQueue(std::make_shared<Transaction>());
         }},
        {"RecordSizeException", typeid(RecordSizeException), [&] { readStream(oversize); }},
        {"TarvelleMesgDeserializeException", typeid(DeserializeException),
         [&] { readStream(wireRecord(cutMesg)); }},
        {"TransactionCallbackException", typeid(TransactionCallbackException),
         [] { Transaction().callHandlerWithTrans(std::make_shared<Transaction>()); }},
        {"RunOpenException", typeid(RunOpenException),
         [&] {
             // The open tool is pointed at a path the test never creates, so running it fails.
             EnvOverride tool("TARVELLE_OPEN_TOOL", tools / "no-open-tool");
             Utilities::runOpenWithArgument("https://example.org/");
         }},
        {"SocketException", typeid(SocketException),
         [&] {
             // TMPDIR names a folder the test never creates, so starting the process path client
             // fails.
             EnvOverride tmp("TMPDIR", tools / "no-such-folder");
             ProcessPathClient paths;
             paths.start();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.provoke();
            ADD_FAILURE() << "no exception";
        } catch (const TarvelleException& e) {
            // typeid of a reference gives the dynamic type, so a subclass of the expected class
            // fails this check.
            EXPECT_EQ(typeid(e), c.type) << typeid(e).name();
            EXPECT_EQ(e.name(), c.name);
        }
    }
}

}  // namespace
