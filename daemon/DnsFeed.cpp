// Names the kernel asks about are resolved by the DNS cache; every name that
// gains an address goes back to the kernel with all its addresses.
#include "client/Diagnostics.h"
#include "client/TarvelleException.h"
#include "daemon/TarvelleDaemon.h"

namespace tarvelle {

bool TarvelleDaemon::loadDnsCache() {
    if (mDnsCache) return true;
    DNSCacheSettings s;
    s.loopPeriod = mSettings.dnsPeriod;
    if (mSettings.dnsResolver) s.resolver = mSettings.dnsResolver;
    mDnsCache = std::make_unique<DNSCache>(std::move(s));
    mDnsCache->setCallback(self(), [](void* daemon, const DNSCacheEntryRef& entry) {
        static_cast<TarvelleDaemon*>(daemon)->dnsChangeCallback(entry);
    });
    mDnsCache->start();
    return true;
}

bool TarvelleDaemon::registerDnsLookup() {
    const auto sel = Transaction::selector(&TarvelleDaemon::hostLookupCallback);
    mClient.insertDnsLookupHandler(self(), sel);
    mClient.selectDnsEntryWithBlocking(false, self(), sel);
    return true;
}

void TarvelleDaemon::hostLookupCallback(const TransRef& received, const Ctx&) {
    if (!mDnsCache) return;
    if (auto entry = received ? std::dynamic_pointer_cast<DNSCacheEntry>(received->body()) : nullptr)
        mDnsCache->addCacheEntry(entry);
    // A new name is due at once; any number of messages fold into one pass.
    mDnsCache->refreshSoon();
}

// On the cache's refresh thread, outside its lock. Nothing may escape into the cache.
void TarvelleDaemon::dnsChangeCallback(const DNSCacheEntryRef& entry) {
    try {
        mClient.insertDnsEntry(entry, false, nullptr, nullptr);
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::dnsChangeCallback", "%s %s", e.name().c_str(), e.reason().c_str());
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::dnsChangeCallback", "%s", e.what());
    }
}

DNSCache* TarvelleDaemon::dnsCache() { return mDnsCache.get(); }

}  // namespace tarvelle
