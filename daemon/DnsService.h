#pragma once

// DnsFeedService: names the kernel asks about, resolved by the DNS cache;
// every name that gains an address goes back to the kernel with all its
// addresses.
//
// Who owns what: the cache (made once, on the first connection) owns its
// entries, its lock and its refresh thread; the callbacks run on the client's
// processor thread and on the cache's refresh thread.

#include <memory>

#include "client/DNSCache.h"
#include "client/Tarvelle.h"
#include "daemon/DaemonSettings.h"

namespace tarvelle {

class DnsFeedService {
public:
    using Ctx = Transaction::Context;

    DnsFeedService(Tarvelle& client, const DaemonSettings& settings);
    ~DnsFeedService();
    DnsFeedService(const DnsFeedService&) = delete;
    DnsFeedService& operator=(const DnsFeedService&) = delete;

    bool loadDnsCache();
    bool registerDnsLookup();
    void hostLookupCallback(const TransRef& received, const Ctx& ctx);
    void dnsChangeCallback(const DNSCacheEntryRef& entry);
    void stop();

    DNSCache* dnsCache() { return mDnsCache.get(); }

private:
    std::shared_ptr<void> self() { return mSelf; }

    Tarvelle& mClient;
    const DaemonSettings& mSettings;
    std::shared_ptr<void> mSelf;  // non-owning: the callback object
    std::unique_ptr<DNSCache> mDnsCache;
};

}  // namespace tarvelle
