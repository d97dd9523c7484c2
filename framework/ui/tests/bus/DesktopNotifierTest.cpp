/*
 * Checks the desktop notifier against a fake notification service on the private bus: bodies are
 * escaped only when the service announces body-markup, a notice may be sent from a worker thread,
 * a send without a service neither blocks nor fails, and ready is emitted once a service appears.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/BusTestSupport.h"
#include "support/FakeNotifications.h"
#include "ui/DesktopNotifier.h"

using tarvelle::DesktopNotifier;
using namespace tarvelle::test;
using namespace std::chrono_literals;

TEST(DesktopNotifierTest, TheServiceReceivesSummaryAndEscapedBodyFromAnyThread) {
    FakeNotifications service({"body", "body-markup"}, "fake-markup");
    ASSERT_TRUE(service.registered());
    DesktopNotifier notifier;
    EXPECT_TRUE(notifier.isRunning());
    // The markup capability arrives asynchronously, so it is awaited before sending.
    ASSERT_TRUE(serveUntil([&] { return notifier.bodyMarkup().has_value(); }));
    EXPECT_TRUE(*notifier.bodyMarkup());

    // Kernel callbacks post from the processor thread.
    std::thread worker([&] { notifier.notify("Rule action notification", "Connection <outgoing> to a&b.example"); });
    worker.join();
    // The worker has finished, but the call is awaited by serving the main thread.
    ASSERT_TRUE(serveUntil([&] { return service.calls.size() == 1; }));
    const FakeNotifications::Call& call = service.calls.first();
    EXPECT_EQ(call.app, "Tarvelle FW");
    EXPECT_EQ(call.summary, "Rule action notification");
    EXPECT_EQ(call.body, "Connection &lt;outgoing&gt; to a&amp;b.example");
    // A timeout of -1 and a replaces ID of 0 ask for the server's default expiry and a new
    // notification rather than an update.
    EXPECT_EQ(call.timeout, -1);
    EXPECT_EQ(call.replaces, 0u);
}

TEST(DesktopNotifierTest, APlainTextServiceGetsTheBodyAsItIs) {
    FakeNotifications service({"body"}, "fake-plain");
    ASSERT_TRUE(service.registered());
    DesktopNotifier notifier;
    ASSERT_TRUE(serveUntil([&] { return notifier.bodyMarkup().has_value(); }));
    // Without body-markup the markup characters pass unchanged.
    notifier.notify("Rule action notification", "100 < 200 & more");
    ASSERT_TRUE(serveUntil([&] { return service.calls.size() == 1; }));
    EXPECT_EQ(service.calls.first().body, "100 < 200 & more");
}

TEST(DesktopNotifierTest, WithoutAServiceTheCallerLearnsItIsNotRunningUntilOneIsReady) {
    DesktopNotifier notifier;
    EXPECT_FALSE(notifier.isRunning());
    int ready = 0;
    QObject::connect(&notifier, &DesktopNotifier::ready, [&] { ++ready; });
    notifier.notify("Rule action notification", "nobody hears this");  // neither fails nor waits

    FakeNotifications service({"body", "body-markup"}, "fake-late");
    // The earlier notice is not delivered later: the only recorded call is the one sent after
    // ready.
    ASSERT_TRUE(serveUntil([&] { return ready == 1; }));
    EXPECT_TRUE(notifier.isRunning());
    notifier.notify("Rule action notification", "now heard");
    ASSERT_TRUE(serveUntil([&] { return service.calls.size() == 1; }));
    EXPECT_EQ(service.calls.first().body, "now heard");
}

TEST(DesktopNotifierTest, BodyEscapesOnlyTheMarkupCharacters) {
    // Only less-than, greater-than and ampersand are replaced; quotes and apostrophes stay.
    EXPECT_EQ(DesktopNotifier::escapeBody("<b>\"x\" & 'y'</b>"), "&lt;b&gt;\"x\" &amp; 'y'&lt;/b&gt;");
    EXPECT_EQ(DesktopNotifier::escapeBody(""), "");
}

