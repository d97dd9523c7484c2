/*
 * Exercises the application bus across processes on the session bus: posts travel both ways
 * between this process and bus-peer children, an observer hears only its own name and stops with
 * its context object, object filters go by which process owns an application's bus name, and an
 * application name has a single owner. Every wait goes through serveUntil so the main thread keeps
 * delivering bus signals.
 */
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QStringList>
#include <memory>

#include "support/BusTestSupport.h"
#include "ui/AppBus.h"

using tarvelle::AppBus;
using namespace tarvelle::test;
using namespace std::chrono_literals;

namespace {

// What one observer received.
struct Received {
    QStringList objects;
    // Records each object delivered for name; an empty allowed list accepts any sender.
    void observe(const QString& name, const QStringList& allowed, QObject* context) {
        AppBus::instance().observe(name, allowed, context, [this](const QString& o) { objects << o; });
    }
};

}  // namespace

TEST(AppBusTest, APostReachesAnotherProcessAndThePosterItself) {
    QObject context;
    Received own;
    own.observe("actionEnableVtfw", {}, &context);
    BusPeer other({"observe", "actionEnableVtfw"});
    // The peer says ready only once its observer is in place, so the post below cannot come before
    // it listens.
    ASSERT_TRUE(other.waitFor("ready")) << other.output();

    AppBus::instance().post("actionEnableVtfw", "TarvelleShell");
    // The poster hears its own post as well.
    EXPECT_TRUE(serveUntil([&] { return own.objects.size() == 1; }));
    EXPECT_TRUE(other.waitFor("TarvelleShell")) << other.output();
    EXPECT_EQ(own.objects, QStringList {"TarvelleShell"});

    // And the other way: a post of another process reaches this one.
    BusPeer poster({"post", "actionEnableVtfw", "TarvelleMB"});
    EXPECT_TRUE(serveUntil([&] { return own.objects.size() == 2; }));
    EXPECT_EQ(own.objects.value(1), "TarvelleMB");
}

TEST(AppBusTest, OnlyTheNamedPostReachesAnObserverAndItEndsWithItsContext) {
    auto context = std::make_unique<QObject>();
    Received icon, quit;
    icon.observe("showIconInMenubar", {}, context.get());
    quit.observe("actionQuitMenubar", {}, nullptr);
    // A post under another name reaches neither observer; waiting for quit, posted last, gives the
    // earlier posts time to arrive.
    AppBus::instance().post("hideIconInMenubar", "TarvelleShell");
    AppBus::instance().post("showIconInMenubar", "TarvelleShell");
    AppBus::instance().post("actionQuitMenubar", "TarvelleShell");
    ASSERT_TRUE(serveUntil([&] { return quit.objects.size() == 1; }));
    EXPECT_EQ(icon.objects, QStringList {"TarvelleShell"});

    // Destroying the context ends icon's observer, while quit's, bound to no object, still counts
    // the second round.
    context.reset();
    AppBus::instance().post("showIconInMenubar", "TarvelleShell");
    AppBus::instance().post("actionQuitMenubar", "TarvelleShell");
    ASSERT_TRUE(serveUntil([&] { return quit.objects.size() == 2; }));
    EXPECT_EQ(icon.objects.size(), 1);
}

// A receiver trusts the bus's sender, never the object text.
TEST(AppBusTest, ObjectFiltersAcceptOnlyTheOwnerOfTheApplicationsName) {
    QObject context;
    Received fromShell, fromAgent, fromAny;
    fromShell.observe("showIconInMenubar", {"TarvelleShell"}, &context);
    fromAgent.observe("showIconInMenubar", {"TarvelleMB"}, &context);
    fromAny.observe("showIconInMenubar", {}, &context);

    // A process that owns no name claims to be the main application.
    testing::internal::CaptureStdout();
    {
        BusPeer forger({"post", "showIconInMenubar", "TarvelleShell"});
        // The forger's post reaches only the unfiltered observer; the filtered ones drop it and
        // log that on standard output, captured for the check below.
        ASSERT_TRUE(serveUntil([&] { return fromAny.objects.size() == 1; }));
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fromShell.objects.isEmpty());
    EXPECT_TRUE(fromAgent.objects.isEmpty());
    EXPECT_NE(log.find("dropped \"showIconInMenubar\""), std::string::npos) << log;

    // The agent's real process: it owns vantorial.tarvelle.TarvelleMB.
    BusPeer agent({"post", "showIconInMenubar", "TarvelleMB", "TarvelleMB"});
    // The fourth argument makes the peer claim TarvelleMB before posting, so the filter for that
    // name accepts it.
    ASSERT_TRUE(serveUntil([&] { return fromAny.objects.size() == 2; })) << agent.output();
    EXPECT_EQ(fromAgent.objects, QStringList {"TarvelleMB"});
    EXPECT_TRUE(fromShell.objects.isEmpty());

    // This process as the main application: its own post passes its filter.
    ASSERT_TRUE(AppBus::instance().registerApplication("TarvelleShell"));
    AppBus::instance().post("showIconInMenubar", "TarvelleShell");
    ASSERT_TRUE(serveUntil([&] { return fromAny.objects.size() == 3; }));
    EXPECT_EQ(fromShell.objects, QStringList {"TarvelleShell"});
    EXPECT_EQ(fromAgent.objects.size(), 1);
}

TEST(AppBusTest, AnApplicationNameHasOneOwner) {
    BusPeer agent({"post", "actionEnableVtfw", "TarvelleMB", "TarvelleMB"});
    ASSERT_TRUE(agent.waitFor("posted")) << agent.output();
    // The peer already holds TarvelleMB, so this process cannot take it, while a free name is
    // granted and the bus then names this connection as its owner.
    EXPECT_FALSE(AppBus::instance().registerApplication("TarvelleMB"));
    EXPECT_TRUE(AppBus::instance().registerApplication("TarvelleShell"));
    const auto owner = QDBusConnection::sessionBus().interface()->serviceOwner("vantorial.tarvelle.TarvelleShell");
    EXPECT_EQ(owner.value(), QDBusConnection::sessionBus().baseService());
}
