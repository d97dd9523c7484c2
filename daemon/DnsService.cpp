// Names the kernel asks about are resolved by the DNS cache; every name that
// gains an address goes back to the kernel with all its addresses.
#include "base/Diagnostics.h"
#include "client/TarvelleException.h"
#include "daemon/DnsService.h"

namespace tarvelle {

DnsFeedService::DnsFeedService(Tarvelle& client, const DaemonSettings& settings)
    : mClient(client), mSettings(settings), mSelf(this, [](void*) {}) {}

DnsFeedService::~DnsFeedService() { stop(); }

void DnsFeedService::stop() {
    if (mDnsCache) mDnsCache->stop();
}

bool DnsFeedService::loadDnsCache() {
    if (mDnsCache) return true;
    DNSCacheSettings s;
    s.loopPeriod = mSettings.dnsPeriod;
    if (mSettings.dnsResolver) s.resolver = mSettings.dnsResolver;
    mDnsCache = std::make_unique<DNSCache>(std::move(s));
    mDnsCache->setCallback(self(), [](void* feed, const DNSCacheEntryRef& entry) {
        static_cast<DnsFeedService*>(feed)->dnsChangeCallback(entry);
    });
    mDnsCache->start();
    return true;
}

bool DnsFeedService::registerDnsLookup() {
    const auto sel = Transaction::selector(&DnsFeedService::hostLookupCallback);
    mClient.insertDnsLookupHandler(self(), sel);
    mClient.selectDnsEntryWithBlocking(false, self(), sel);
    return true;
}

void DnsFeedService::hostLookupCallback(const TransRef& received, const Ctx&) {
    if (!mDnsCache) return;
    if (auto entry = received ? std::dynamic_pointer_cast<DNSCacheEntry>(received->body()) : nullptr)
        mDnsCache->addCacheEntry(entry);
    // A new name is due at once; any number of messages fold into one pass.
    mDnsCache->refreshSoon();
}

// On the cache's refresh thread, outside its lock. Nothing may escape into the cache.
void DnsFeedService::dnsChangeCallback(const DNSCacheEntryRef& entry) {
    try {
        mClient.insertDnsEntry(entry, false, nullptr, nullptr);
    } catch (const TarvelleException& e) {
        diag("TarvelleDaemon::dnsChangeCallback", "%s %s", e.name().c_str(), e.reason().c_str());
    } catch (const std::exception& e) {
        diag("TarvelleDaemon::dnsChangeCallback", "%s", e.what());
    }
}

}  // namespace tarvelle
