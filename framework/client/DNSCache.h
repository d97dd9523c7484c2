#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/Transaction.h"
#include "records/TarvelleObject.h"

namespace tarvelle {

// A host name with its IPv4 addresses (host order, never 0, no duplicates).
class DNSCacheEntry : public TarvelleCodable {
public:
    static constexpr std::uint32_t kTag = RecordTag::kDnsEntry;
    using Clock = std::chrono::system_clock;

    DNSCacheEntry();
    // initWithName:andAddrs:
    explicit DNSCacheEntry(std::optional<std::string> name,
                           const std::optional<std::vector<std::uint32_t>>& addrs = std::nullopt);

    // True when the address was new and has been stored. 0 is never stored and
    // answers false, so it cannot pass for a change.
    bool addAddr(std::uint32_t addr);
    void replaceAddrs(const std::vector<std::uint32_t>& addrs);
    void clear() { mAddrs.clear(); }
    bool hasAddr(std::uint32_t addr) const;

    const std::optional<std::string>& name() const { return mName; }
    const std::vector<std::uint32_t>& addrs() const { return mAddrs; }
    Clock::time_point lastLookup() const { return mLastLookup; }
    std::size_t count() const { return mAddrs.size(); }
    void updateLastLookupTime(Clock::time_point now = Clock::now()) { mLastLookup = now; }

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return std::make_shared<DNSCacheEntry>(*this); }

private:
    std::optional<std::string> mName;
    std::vector<std::uint32_t> mAddrs;
    Clock::time_point mLastLookup;
};

using DNSCacheEntryRef = std::shared_ptr<DNSCacheEntry>;
using AddrTrans = BodyTrans<DNSCacheEntry>;

// Resolves a host name to IPv4 addresses in host order; none when it fails.
using DnsResolver = std::function<std::optional<std::vector<std::uint32_t>>(const std::string& name)>;
// getaddrinfo with AF_INET.
std::optional<std::vector<std::uint32_t>> resolveIPv4(const std::string& name);

struct DNSCacheSettings {
    std::chrono::seconds maxAge{300};            // an entry this old is resolved again
    std::chrono::milliseconds loopPeriod{5000};  // pause between refresh passes
    DnsResolver resolver = resolveIPv4;
    std::function<DNSCacheEntry::Clock::time_point()> now = [] { return DNSCacheEntry::Clock::now(); };
};

// Host name -> addresses, resolved again in the background as entries age.
class DNSCache {
public:
    // Called with a copy of every entry that gained an address, outside the cache lock.
    using Callback = std::function<void(void* object, const DNSCacheEntryRef& entry)>;

    explicit DNSCache(DNSCacheSettings settings = {});
    ~DNSCache();
    DNSCache(const DNSCache&) = delete;
    DNSCache& operator=(const DNSCache&) = delete;

    bool start();
    bool stop();  // ends the refresh thread after its current pass and joins it

    // setCallback:sel:
    void setCallback(std::shared_ptr<void> obj, Callback sel);
    template <class T>
    void setCallback(std::shared_ptr<T> obj, void (T::*method)(const DNSCacheEntryRef&)) {
        setCallback(std::static_pointer_cast<void>(std::move(obj)),
                    [method](void* o, const DNSCacheEntryRef& e) { (static_cast<T*>(o)->*method)(e); });
    }

    void addCacheEntry(const DNSCacheEntryRef& entry);
    void addEntry(const std::string& name);
    DNSCacheEntryRef getEntry(const std::optional<std::string>& name);
    bool hasAddress(std::uint32_t addr, const std::string& name);
    void lookup(const DNSCacheEntryRef& entry);
    void refresh();
    // Wakes the refresh thread for a pass now; calls made before it runs fold into one.
    void refreshSoon();

    std::size_t size() const;
    bool isRunning() const;

private:
    void loop();
    // Resolves under the lock; an entry that gained addresses goes into changed.
    void lookupLocked(const DNSCacheEntryRef& entry, std::vector<DNSCacheEntryRef>& changed);
    DNSCacheEntryRef entryLocked(const std::string& name, std::vector<DNSCacheEntryRef>& changed);
    void refreshLocked(std::vector<DNSCacheEntryRef>& changed);
    void notify(const std::vector<DNSCacheEntryRef>& changed);

    DNSCacheSettings mSettings;
    mutable std::mutex mLock;  // guards mNames
    std::map<std::string, DNSCacheEntryRef, std::less<>> mNames;

    std::mutex mCallbackLock;
    std::shared_ptr<void> mCallbackObj;
    Callback mCallbackSel;

    mutable std::mutex mThreadLock;
    std::condition_variable mWake;
    bool mStopRequest = false;
    bool mRefreshSoon = false;
    bool mRunning = false;
    std::thread mThread;
};

}  // namespace tarvelle
