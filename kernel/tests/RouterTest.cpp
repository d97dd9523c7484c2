// The request table on its own: which handler a request reaches, and the
// "not served" answers for what no handler takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Router.h"
#include "records/TarvelleRule.h"

using namespace tarvelle;
using namespace tarvelle::kpeer;

namespace {

constexpr std::uint32_t kFamily = 1;
constexpr std::uint32_t kOther = 99;  // in no family

class RouterTest : public ::testing::Test {
protected:
    RouterTest() : sessions(loop, settings), router(sessions) {
        client.id = 1;
        router.family(kFamily, "family request not served");
        router.add(kFamily, 1, Body::With, mark("1 with"));
        router.add(kFamily, 1, Body::Without, mark("1 without"));
        router.add(kFamily, 2, Body::Either, mark("2 either"));
        router.add(kFamily, 2, Body::With, mark("2 with"));  // an exact line wins over "either"
        router.add(kFamily, 3, Body::Either, [this](Client&, const TransRef&) {
            heard.push_back("3 declined");
            return false;
        });
    }

    Router::Handler mark(std::string name) {
        return [this, name](Client&, const TransRef&) {
            heard.push_back(name);
            return true;
        };
    }

    // Dispatches one request (tran 5) and answers the act3 of the reply, 0 when none came.
    std::uint32_t dispatch(std::uint32_t act1, std::uint32_t act2, bool body) {
        auto m = std::make_shared<TarvelleMesg>();
        m->setTran(5);
        m->setAct1(act1);
        m->setAct2(act2);
        TransRef t = body ? TransRef(std::make_shared<RuleTrans>(m, std::make_shared<TarvelleRule>()))
                          : TransRef(std::make_shared<Transaction>(m));
        client.out.clear();
        router.dispatch(client, t);
        FrameReader reader;
        reader.setKeepUnknownBodiless(true);  // the reply to an act1 the reader has no kind for
        reader.feed(ByteView(client.out.data(), client.out.size()));
        std::uint32_t act3 = 0;
        while (reader.next([&act3](TransRef r) { act3 = r->mesg()->act3(); })) {
        }
        return act3;
    }

    PeerSettings settings;
    EventLoop loop;
    Sessions sessions;
    Router router;
    Client client;
    std::vector<std::string> heard;
};

}  // namespace

TEST_F(RouterTest, EachRequestReachesItsLineOrIsAnsweredNotServed) {
    struct Case {
        std::uint32_t act1, act2;
        bool body;
        const char* handler;  // "" when none takes it
        std::uint32_t reply;  // 0: the handler's business, none from the router
    } cases[] = {
        {kFamily, 1, true, "1 with", 0},
        {kFamily, 1, false, "1 without", 0},
        {kFamily, 2, true, "2 with", 0},
        {kFamily, 2, false, "2 either", 0},
        {kFamily, 3, false, "3 declined", Error::kUnsupported},
        {kFamily, 4, false, "", Error::kUnsupported},
        {kOther, 1, false, "", Error::kUnsupported},
    };
    for (const Case& c : cases) {
        heard.clear();
        const std::string what = std::to_string(c.act1) + "/" + std::to_string(c.act2) + (c.body ? " with" : " without");
        EXPECT_EQ(dispatch(c.act1, c.act2, c.body), c.reply) << what;
        EXPECT_EQ(heard, c.handler[0] ? std::vector<std::string>{c.handler} : std::vector<std::string>{}) << what;
    }
}

TEST_F(RouterTest, TheFirstHookTakesWhatItWantsBeforeTheTable) {
    router.first(kFamily, [this](Client&, const TransRef& t) {
        heard.push_back("first");
        return t->mesg()->act2() == 2;
    });
    dispatch(kFamily, 2, false);
    EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
    heard.clear();
    dispatch(kFamily, 1, false);
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "1 without"}));
}
