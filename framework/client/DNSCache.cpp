/*
 * Keeps a map from host names to their IPv4 addresses, filled by a settable resolver, and runs a
 * background thread that resolves again each entry older than maxAge. Caller lookups and refresh
 * passes run under mLock and collect copies of entries that gained an address; notify hands those
 * copies to the registered callback only after the lock is released, so a callback may call back
 * into the cache. The thread flags mStopRequest, mRefreshSoon and mRunning live under a separate
 * mThreadLock, with mWake as the wake-up. DNSCacheEntry also encodes itself as a tagged record,
 * and the end of the file builds the client's DNS requests.
 */
#include "client/DNSCache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "base/Diagnostics.h"
#include "client/Tarvelle.h"

namespace tarvelle {

namespace {
// Storing the result in a namespace-scope constant makes the registration run during this file's
// static initialisation.
const bool kAddrKind = registerBody<DNSCacheEntry, AddrTrans>(0, "TarvelleAddrDeserializeException");
}  // namespace

// ---- DNSCacheEntry --------------------------------------------------------

// A new entry looks 1000 s old, so the next refresh resolves it.
DNSCacheEntry::DNSCacheEntry() : mLastLookup(Clock::now() - std::chrono::seconds(1000)) { mAddrs.reserve(10); }

DNSCacheEntry::DNSCacheEntry(std::optional<std::string> name, const std::optional<std::vector<std::uint32_t>>& addrs)
    : DNSCacheEntry() {
    mName = std::move(name);
    // Addresses go through replaceAddrs, so zeros and repeats are dropped: {5, 0, 5, 7} stores {5,
    // 7}.
    if (addrs) replaceAddrs(*addrs);
}

// Rejecting repeats is what lets lookupLocked count a true result as a real change.
bool DNSCacheEntry::addAddr(std::uint32_t addr) {
    if (addr == 0 || hasAddr(addr)) return false;
    mAddrs.push_back(addr);
    return true;
}

// Clearing first and then filtering through addAddr keeps the order of first occurrences and drops
// zeros and repeats.
void DNSCacheEntry::replaceAddrs(const std::vector<std::uint32_t>& addrs) {
    mAddrs.clear();
    for (std::uint32_t a : addrs) addAddr(a);
}

bool DNSCacheEntry::hasAddr(std::uint32_t addr) const {
    return addr != 0 && std::find(mAddrs.begin(), mAddrs.end(), addr) != mAddrs.end();
}

void DNSCacheEntry::encode(Data& out) const {
    const std::string* name = mName ? &*mName : nullptr;
    // Reserves space for the fixed words plus the name and 4 bytes per address. The layout is tag,
    // name, one zero byte, count, then each address as a 32-bit word.
    out.reserve(out.size() + 17 + (name ? name->size() : 0) + 4 * mAddrs.size());
    TarvelleObject::hton32(out, kTag);
    TarvelleObject::htonString(out, name);
    out.push_back(0);
    TarvelleObject::hton32(out, static_cast<std::uint32_t>(mAddrs.size()));
    for (std::uint32_t a : mAddrs) TarvelleObject::hton32(out, a);
}

// Reads what encode writes after the tag. Any early return keeps the fields read so far, and the
// cursor's failed state tells the caller the record was short.
void DNSCacheEntry::decode(Cursor& in) {
    std::uint32_t n = 0;
    if (!in.readU32(n)) return;
    if (n > 0) {
        ByteView bytes = in.take(n);
        if (in.failed()) return;
        std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A name that is not valid UTF-8 is consumed but left unset.
        if (isValidUtf8(text)) mName = std::move(text);
    }
    in.take(1);  // the zero byte after the name
    std::uint32_t count = 0;
    if (!in.readU32(count)) return;
    // The product is taken in 64 bits. A count of 2^30 needs 2^32 bytes, which a 32-bit product
    // would wrap to 0 and so pass the check.
    if (!in.fits(std::uint64_t{count} * 4)) {
        in.fail();
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t a = 0;
        // fits already guaranteed these bytes. addAddr again drops zeros and repeats.
        in.readU32(a);
        addAddr(a);
    }
}

// ---- Resolver -------------------------------------------------------------

std::optional<std::vector<std::uint32_t>> resolveIPv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
    addrinfo* res = nullptr;
    // A resolver error and an empty answer both yield nullopt. lookupLocked then keeps the entry's
    // old addresses.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET || !p->ai_addr) continue;
        // ntohl gives host order, which is the order the entries and hasAddr use.
        out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
    }
    freeaddrinfo(res);
    // The list is freed before this test, so an empty answer does not leak it.
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- DNSCache -------------------------------------------------------------

DNSCache::DNSCache(DNSCacheSettings settings) : mSettings(std::move(settings)) {}

DNSCache::~DNSCache() { stop(); }

bool DNSCache::start() {
    std::lock_guard guard(mThreadLock);
    if (mRunning) return false;
    if (mThread.joinable()) mThread.join();  // a pass that ended on its own
    // Resetting the flags stops an earlier stop() from ending the new thread at once.
    mStopRequest = false;
    mRefreshSoon = false;
    mRunning = true;
    mThread = std::thread(&DNSCache::loop, this);
    return true;
}

bool DNSCache::stop() {
    std::thread finished;
    {
        std::lock_guard guard(mThreadLock);
        mStopRequest = true;
        // A callback on the refresh thread may stop the cache: it cannot join itself.
        if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) finished = std::move(mThread);
    }
    mWake.notify_all();
    if (finished.joinable()) finished.join();
    return true;
}

// Each turn clears mRefreshSoon before its pass, so a refreshSoon that arrives during the pass
// survives and cuts the next wait short. Passes run with mThreadLock released, so stop and
// refreshSoon never wait on a resolver.
void DNSCache::loop() {
    for (;;) {
        {
            std::lock_guard guard(mThreadLock);
            if (mStopRequest) break;
            mRefreshSoon = false;
        }
        refresh();
        std::unique_lock lk(mThreadLock);
        mWake.wait_for(lk, mSettings.loopPeriod, [this] { return mStopRequest || mRefreshSoon; });
        if (mStopRequest) break;
    }
    std::lock_guard guard(mThreadLock);
    // mRunning drops only here, so start() refuses to launch a second thread until this one is
    // finished.
    mRunning = false;
}

void DNSCache::refreshSoon() {
    {
        std::lock_guard guard(mThreadLock);
        mRefreshSoon = true;
    }
    // The flag is set under the lock before notifying, so the loop's wait predicate cannot miss
    // it.
    mWake.notify_all();
}

bool DNSCache::isRunning() const {
    std::lock_guard guard(mThreadLock);
    return mRunning;
}

// notify copies this pair under the same lock, so a replacement affects only notifications that
// start later.
void DNSCache::setCallback(std::shared_ptr<void> obj, Callback sel) {
    std::lock_guard guard(mCallbackLock);
    mCallbackObj = std::move(obj);
    mCallbackSel = std::move(sel);
}

void DNSCache::addCacheEntry(const DNSCacheEntryRef& entry) {
    if (!entry || !entry->name()) return;
    std::lock_guard guard(mLock);
    // An existing entry with the same name is replaced, not merged.
    mNames[*entry->name()] = entry;
}

void DNSCache::addEntry(const std::string& name) {
    std::lock_guard guard(mLock);
    if (mNames.find(name) != mNames.end()) return;
    auto entry = std::make_shared<DNSCacheEntry>(name);
    // Restamps with the settings clock, which refreshLocked compares against, so the first refresh
    // pass resolves the name.
    entry->updateLastLookupTime(mSettings.now() - std::chrono::seconds(1000));
    mNames.emplace(name, std::move(entry));
}

std::size_t DNSCache::size() const {
    std::lock_guard guard(mLock);
    return mNames.size();
}

DNSCacheEntryRef DNSCache::entryLocked(const std::string& name, std::vector<DNSCacheEntryRef>& changed) {
    // An existing entry is returned as it is, even when stale. A new name is resolved at once
    // under mLock; if that fails, the empty entry is returned but not stored, so the next call
    // tries again.
    if (auto it = mNames.find(name); it != mNames.end()) return it->second;
    auto entry = std::make_shared<DNSCacheEntry>(name);
    lookupLocked(entry, changed);  // stores it when the name resolves
    return entry;
}

DNSCacheEntryRef DNSCache::getEntry(const std::optional<std::string>& name) {
    if (!name) return nullptr;
    std::vector<DNSCacheEntryRef> changed;
    DNSCacheEntryRef entry;
    {
        std::lock_guard guard(mLock);
        entry = entryLocked(*name, changed);
    }
    notify(changed);
    return entry;
}

bool DNSCache::hasAddress(std::uint32_t addr, const std::string& name) {
    std::vector<DNSCacheEntryRef> changed;
    bool has;
    {
        std::lock_guard guard(mLock);
        // An unknown name is resolved first. Address 0 always answers false.
        has = entryLocked(name, changed)->hasAddr(addr);
    }
    notify(changed);
    return has;
}

void DNSCache::lookup(const DNSCacheEntryRef& entry) {
    if (!entry) return;
    std::vector<DNSCacheEntryRef> changed;
    {
        std::lock_guard guard(mLock);
        lookupLocked(entry, changed);
    }
    notify(changed);
}

void DNSCache::lookupLocked(const DNSCacheEntryRef& entry, std::vector<DNSCacheEntryRef>& changed) {
    if (!entry->name()) return;
    const std::string& name = *entry->name();
    auto addrs = mSettings.resolver(name);
    // The time is stamped even on failure, so a failing name is retried only after maxAge.
    // Addresses are only ever added, never removed.
    entry->updateLastLookupTime(mSettings.now());
    if (!addrs) return;
    bool added = false;
    // addAddr is evaluated first so every address is tried; with the operands swapped, the ||
    // would skip the rest once added turned true.
    for (std::uint32_t a : *addrs) added = entry->addAddr(a) || added;
    if (mNames.find(name) == mNames.end()) mNames.emplace(name, entry);
    // The callback gets a copy: the entry itself may change again once the lock is gone.
    if (added) changed.push_back(std::static_pointer_cast<DNSCacheEntry>(entry->clone()));
}

// With maxAge at 300 s, an entry looked up at time t is resolved again by the first pass whose now
// is at least t + 300 s.
void DNSCache::refreshLocked(std::vector<DNSCacheEntryRef>& changed) {
    const auto now = mSettings.now();
    for (auto& [name, entry] : mNames)
        if (now - entry->lastLookup() >= mSettings.maxAge) lookupLocked(entry, changed);
}

void DNSCache::refresh() {
    std::vector<DNSCacheEntryRef> changed;
    {
        std::lock_guard guard(mLock);
        refreshLocked(changed);
    }
    notify(changed);
}

// The pair is copied under mCallbackLock and called without it, so a callback may call
// setCallback. Each call is caught separately, so one throwing callback does not skip the
// remaining entries.
void DNSCache::notify(const std::vector<DNSCacheEntryRef>& changed) {
    if (changed.empty()) return;
    std::shared_ptr<void> obj;
    Callback sel;
    {
        std::lock_guard guard(mCallbackLock);
        obj = mCallbackObj;
        sel = mCallbackSel;
    }
    if (!obj || !sel) return;
    for (const auto& entry : changed) {
        try {
            sel(obj.get(), entry);
        } catch (const std::exception& e) {
            diag("-[DNSCache lookup:]", "change callback failed: %s", e.what());
        } catch (...) {
            diag("-[DNSCache lookup:]", "change callback failed");
        }
    }
}

}  // namespace tarvelle

// ---- The client's DNS requests ----------------------------------------------

namespace tarvelle {

namespace {

MesgRef dnsMesg(std::uint32_t act2) {
    auto mesg = std::make_shared<TarvelleMesg>();
    mesg->setAct1(Act1::kDns);
    mesg->setAct2(act2);
    return mesg;
}

}  // namespace

void Tarvelle::insertDnsLookupHandler(std::shared_ptr<void> obj, Transaction::Selector sel) {
    if (!obj || !sel) return;
    queueRequest(std::make_shared<EasyTrans>(dnsMesg(Act2::kInsert), std::nullopt, std::move(obj), std::move(sel)));
}

void Tarvelle::selectDnsEntryWithBlocking(bool, std::shared_ptr<void> obj, Transaction::Selector sel) {
    if (!obj || !sel) return;
    queueRequest(std::make_shared<AddrTrans>(dnsMesg(Act2::kSelect), nullptr, std::move(obj), std::move(sel)));
}

void Tarvelle::insertDnsEntry(const DNSCacheEntryRef& entry, bool, std::shared_ptr<void> obj,
                              Transaction::Selector sel) {
    auto trans = std::make_shared<AddrTrans>(dnsMesg(Act2::kInsert), entry);
    if (obj && sel) trans->setCallback(std::move(obj), std::move(sel));
    queueRequest(trans);
}

}  // namespace tarvelle
