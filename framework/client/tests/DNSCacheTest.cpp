/*
 * Tests DNSCacheEntry's record encoding and address rules, DNSCache's lookup, storage, refresh and
 * background thread, and the client's DNS requests, which stay queued because the client is never
 * started. A FakeResolver answers from a table and counts calls per name, so a test can tell
 * whether the cache asked again or answered from memory. A Listener records each entry handed to
 * the cache callback and can re-enter the cache or throw. Together these check that the callback
 * runs outside the cache lock and cannot end the refresh thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "client/DNSCache.h"
#include "support/Waits.h"
#include "client/Tarvelle.h"
#include "client/TarvelleException.h"

using namespace tarvelle;
using tarvelle::test::eventually;
using namespace std::chrono_literals;

namespace {

// Each value is narrowed to one byte, so the tables below read as literal wire bytes.
Data bytes(std::initializer_list<int> b) {
    Data d;
    for (int x : b) d.push_back(static_cast<std::uint8_t>(x));
    return d;
}

// A resolver answering from a table, counting calls per name.
struct FakeResolver {
    std::mutex lock;
    std::map<std::string, std::vector<std::uint32_t>> answers;
    std::map<std::string, int> calls;
    // The resolver captures this, so the FakeResolver must outlive any cache using it. It counts a
    // call before the lookup, so a name with no answer is still counted and yields nullopt.
    DnsResolver fn() {
        return [this](const std::string& name) -> std::optional<std::vector<std::uint32_t>> {
            std::lock_guard g(lock);
            ++calls[name];
            auto it = answers.find(name);
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
    // operator[] inserts a zero count for a name never asked, so the answer is 0 rather than a
    // failure.
    int callsFor(const std::string& n) {
        std::lock_guard g(lock);
        return calls[n];
    }
};

struct Listener {
    std::mutex lock;
    std::vector<DNSCacheEntryRef> heard;
    DNSCache* cache = nullptr;  // when set, the callback uses the cache again
    bool raise = false;
    // getEntry runs before this object's own lock and before recording, so if the cache held its
    // lock during the callback the test would hang here.
    void changed(const DNSCacheEntryRef& e) {
        if (cache) cache->getEntry(std::string("other.example"));
        {
            std::lock_guard g(lock);
            heard.push_back(e);
        }
        // The throw comes after recording, so count() still grows even though the cache sees the
        // callback fail.
        if (raise) throw std::runtime_error("Queue is full");
    }
    std::size_t count() {
        std::lock_guard g(lock);
        return heard.size();
    }
};

// Ignores every call; the DNS request test only checks what is queued and registered, never what
// is delivered.
struct Heard {
    void heard(const TransRef&, const Transaction::Context&) {}
};

}  // namespace

TEST(DNSCacheEntry, RecordForm) {
    DNSCacheEntry empty(std::string("example.com"));
    const Data wire = empty.serialize();
    Data expected = bytes({0, 0, 0, 16, 0, 0, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 0, 0, 0, 0});
    EXPECT_EQ(wire, expected);
    DNSCacheEntry back;
    // The empty entry encodes as 24 bytes, and reading starts past the first four-byte word, so
    // deserialize must consume 24 - 4 = 20.
    EXPECT_EQ(back.deserialize(wire, 4), 20);
    EXPECT_EQ(back.name(), "example.com");
    EXPECT_EQ(back.count(), 0u);

    DNSCacheEntry two(std::string("a"), std::vector<std::uint32_t>{0x0A000001, 0xC0A80101});
    const Data twoWire = two.serialize();
    EXPECT_EQ(twoWire, bytes({0, 0, 0, 16, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 2, 10, 0, 0, 1, 192, 168, 1, 1}));
    DNSCacheEntry twoBack;
    // The same rule holds with two addresses: the consumed count equals the whole encoding less
    // the four skipped bytes.
    EXPECT_EQ(twoBack.deserialize(twoWire, 4), static_cast<std::int32_t>(twoWire.size() - 4));
    EXPECT_EQ(twoBack.addrs(), two.addrs());

    struct Bad {
        const char* what;
        Data wire;
    };
    const Bad bad[] = {
        {"name past the end", bytes({0, 0, 0, 5, 'a', 'b'})},
        {"no zero byte", bytes({0, 0, 0, 1, 'a'})},
        {"count past the end", bytes({0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4})},
    };
    // Each malformed record is read from offset 0 and must answer kMalformed, not a length,
    // whichever bound it breaks.
    for (const Bad& b : bad) {
        DNSCacheEntry e;
        EXPECT_EQ(e.deserialize(b.wire, 0), kMalformed) << b.what;
    }
}

TEST(DNSCacheEntry, AddressesAreUniqueAndNeverZero) {
    DNSCacheEntry e(std::string("h"));
    struct Step {
        std::uint32_t addr;
        bool added;
        std::size_t count;
    };
    // The steps run in order against one entry: zero is refused, a new address is added, a repeat
    // is refused with the count unchanged, and a second distinct address makes two.
    const Step steps[] = {{0, false, 0}, {0x01020304, true, 1}, {0x01020304, false, 1}, {0x05060708, true, 2}};
    for (const Step& s : steps) {
        EXPECT_EQ(e.addAddr(s.addr), s.added) << s.addr;
        EXPECT_EQ(e.count(), s.count);
    }
    EXPECT_FALSE(e.hasAddr(0));
    EXPECT_TRUE(e.hasAddr(0x05060708));
    // replaceAddrs keeps the same rules as addAddr: the duplicate 9 collapses and 0 is dropped,
    // leaving only 9.
    e.replaceAddrs({9, 9, 0});
    EXPECT_EQ(e.addrs(), std::vector<std::uint32_t>{9});
}

TEST(DNSCache, CallbackOncePerLookupThatAddedAddresses) {
    FakeResolver resolver;
    resolver.answers["h.example"] = {1, 2};
    resolver.answers["zero.example"] = {0};  // a blocked name
    DNSCacheSettings settings;
    settings.resolver = resolver.fn();
    DNSCache cache(settings);
    auto listener = std::make_shared<Listener>();
    cache.setCallback(listener, &Listener::changed);

    auto entry = std::make_shared<DNSCacheEntry>(std::string("h.example"));
    cache.lookup(entry);
    // The callback fires once per lookup that added anything, not once per address.
    ASSERT_EQ(listener->count(), 1u);  // two new addresses, one call
    EXPECT_NE(listener->heard[0], entry);  // a copy, safe to read without the lock
    EXPECT_EQ(listener->heard[0]->addrs(), (std::vector<std::uint32_t>{1, 2}));
    cache.lookup(entry);
    EXPECT_EQ(listener->count(), 1u);  // repeats call nothing
    resolver.answers["h.example"] = {2, 3};
    // The answer {2, 3} adds only 3, since 2 is already held; one new address is enough for a
    // second call.
    cache.lookup(entry);
    EXPECT_EQ(listener->count(), 2u);
    EXPECT_EQ(entry->addrs(), (std::vector<std::uint32_t>{1, 2, 3}));  // addresses are only added

    auto zero = std::make_shared<DNSCacheEntry>(std::string("zero.example"));
    // zero.example resolves only to 0, which the entry refuses, so neither lookup adds an address
    // or calls back.
    cache.lookup(zero);
    cache.lookup(zero);
    EXPECT_EQ(listener->count(), 2u);
}

TEST(DNSCache, GetEntryStoresOnlyNamesThatResolve) {
    FakeResolver resolver;
    resolver.answers["good.example"] = {7};
    DNSCacheSettings settings;
    settings.resolver = resolver.fn();
    DNSCache cache(settings);

    // No name gives null. A name that does not resolve gives an empty entry that the cache does
    // not keep, so size stays 0.
    EXPECT_EQ(cache.getEntry(std::nullopt), nullptr);
    auto bad = cache.getEntry(std::string("bad.example"));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->count(), 0u);
    EXPECT_EQ(cache.size(), 0u);
    // hasAddress resolves and stores good.example on first use. That is why size becomes 1 and the
    // later getEntry needs no second resolver call.
    EXPECT_TRUE(cache.hasAddress(7, "good.example"));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.getEntry(std::string("good.example"))->addrs(), std::vector<std::uint32_t>{7});
    EXPECT_EQ(resolver.callsFor("good.example"), 1);  // the second ask is answered from the cache
}

TEST(DNSCache, RefreshResolvesOnlyEntriesThatAreDue) {
    FakeResolver resolver;
    for (const char* n : {"old", "young", "new"}) resolver.answers[n] = {1};
    const auto t0 = DNSCacheEntry::Clock::now();
    DNSCacheSettings settings;
    settings.resolver = resolver.fn();
    // now is pinned to t0, so the ages are exact: old is 300 s and due, young is 299 s and not yet
    // due, and new, never looked up, is due.
    settings.now = [&t0] { return t0; };
    DNSCache cache(settings);

    auto old = std::make_shared<DNSCacheEntry>(std::string("old"));
    old->updateLastLookupTime(t0 - 300s);
    auto young = std::make_shared<DNSCacheEntry>(std::string("young"));
    young->updateLastLookupTime(t0 - 299s);
    cache.addCacheEntry(old);
    cache.addCacheEntry(young);
    cache.addEntry("new");
    cache.refresh();
    EXPECT_EQ(resolver.callsFor("old"), 1);
    EXPECT_EQ(resolver.callsFor("young"), 0);
    EXPECT_EQ(resolver.callsFor("new"), 1);
    // A refreshed entry's last lookup time becomes the cache's now, here t0.
    EXPECT_EQ(old->lastLookup(), t0);
}

TEST(DNSCache, RefreshThreadStartsOnceAndSurvivesItsCallback) {
    FakeResolver resolver;
    resolver.answers["h"] = {1};
    resolver.answers["other.example"] = {2};
    DNSCacheSettings settings;
    settings.resolver = resolver.fn();
    settings.loopPeriod = 1h;  // only refreshSoon wakes it
    DNSCache cache(settings);
    auto listener = std::make_shared<Listener>();
    listener->cache = &cache;  // would deadlock if called under the cache lock
    listener->raise = true;    // and must not end the thread
    cache.setCallback(listener, &Listener::changed);

    // start answers true only when it launches the thread; a second call while running answers
    // false.
    EXPECT_TRUE(cache.start());
    EXPECT_FALSE(cache.start());
    cache.addEntry("h");
    // Two refreshSoon calls in a row only need to wake the thread; the wait asks for at least one
    // callback, not an exact count.
    cache.refreshSoon();
    cache.refreshSoon();
    ASSERT_TRUE(eventually([&] { return listener->count() >= 1; }));
    EXPECT_TRUE(cache.isRunning());

    // A second name after the callback raised: the thread still serves it.
    resolver.answers["h2"] = {3};
    // h2 is added after the first callback threw, so its callback shows that the same thread kept
    // serving.
    cache.addEntry("h2");
    cache.refreshSoon();
    ASSERT_TRUE(eventually([&] { return listener->count() >= 2; }));
    // stop answers true for a running thread; after it, start can launch a new one.
    EXPECT_TRUE(cache.stop());
    EXPECT_FALSE(cache.isRunning());
    EXPECT_TRUE(cache.start());
}

TEST(DnsRequests, MessagesBodiesAndRegistrations) {
    ClientSettings settings;
    settings.sendQueueLimit = 2;
    Tarvelle client(settings);  // not started: requests stay in the send queue
    const auto sel = Transaction::selector(&Heard::heard);
    auto heard = std::make_shared<Heard>();
    auto entry = std::make_shared<DNSCacheEntry>(std::string("h"), std::vector<std::uint32_t>{1});

    // Without object or selector the handler and the select send nothing.
    client.insertDnsLookupHandler(nullptr, sel);
    client.insertDnsLookupHandler(heard, nullptr);
    client.selectDnsEntryWithBlocking(true, heard, nullptr);
    // None of the three calls with a null object or selector queued anything.
    EXPECT_EQ(client.getNextTransFromSendQueue(), nullptr);

    struct Case {
        const char* what;
        std::function<void()> send;
        std::uint32_t act2;
        bool body;
        bool registered;
    };
    const Case cases[] = {
        {"lookup handler", [&] { client.insertDnsLookupHandler(heard, sel); }, Act2::kInsert, false, true},
        {"select", [&] { client.selectDnsEntryWithBlocking(false, heard, sel); }, Act2::kSelect, false, true},
        {"entry without callback", [&] { client.insertDnsEntry(entry, false, nullptr, nullptr); }, Act2::kInsert, true,
         false},
        {"entry with callback", [&] { client.insertDnsEntry(entry, false, heard, sel); }, Act2::kInsert, true, true},
    };
    // Each case must queue exactly one DNS transaction. Only entry inserts carry a body, equal to
    // the entry's own encoding. Only calls with both an object and a selector register a handler
    // under the transaction's id.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        TransRef t = client.getNextTransFromSendQueue();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mesg()->act1(), Act1::kDns);
        EXPECT_EQ(t->mesg()->act2(), c.act2);
        EXPECT_EQ(t->serializeBody().has_value(), c.body);
        if (c.body) {
            EXPECT_EQ(*t->serializeBody(), entry->serialize());
        }
        EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(t->mesg()->tran())) != nullptr, c.registered);
    }

    // A full queue takes the registration back and the caller hears of it.
    client.insertDnsEntry(entry, false, nullptr, nullptr);
    client.insertDnsEntry(entry, false, nullptr, nullptr);
    // The two inserts without a callback fill the limit of 2. The id the failing call will take is
    // predicted as gTransId plus one, so its handler can be looked up afterwards.
    const std::uint32_t next = gTransId.load() + 1;
    // The rejected request throws, and the handler it registered under the predicted id must be
    // gone.
    EXPECT_THROW(client.insertDnsLookupHandler(heard, sel), TarvelleException);
    EXPECT_EQ(client.handlerById(static_cast<std::int32_t>(next)), nullptr);
}
