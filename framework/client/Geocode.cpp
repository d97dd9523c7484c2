/*
 * Looks up where an IPv4 address is located through a configurable HTTP service and keeps one
 * entry per address. geocode checks the cache and copies the host under mLock, then builds the URL
 * with requestUrl and calls mFetch outside the lock, so a slow service does not block other
 * callers. It then cuts the reply apart with parseReply and stores the entry. mFetch defaults to
 * curlFetch, which keeps at most kMaxReply bytes of the body; any other Fetch can be passed in
 * instead.
 */
#include "client/Geocode.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <mutex>

#include "base/Diagnostics.h"

namespace tarvelle {

GeocodeEntry::GeocodeEntry(std::string address) : mAddress(std::move(address)) {}

Geocode::Geocode() : Geocode(Settings {}, &Geocode::curlFetch) {}

Geocode::Geocode(Settings settings, Fetch fetch) : mSettings(settings), mFetch(std::move(fetch)) {}

Geocode& Geocode::getInstance() {
    static Geocode instance;
    return instance;
}

void Geocode::setServiceHost(std::string host) {
    std::lock_guard lock(mLock);
    mHost = std::move(host);
}

std::string Geocode::serviceHost() const {
    std::lock_guard lock(mLock);
    return mHost;
}

std::optional<std::string> Geocode::requestUrl(const std::string& host, const std::string& address) {
    in_addr parsed {};
    // inet_pton returns 1 only for dotted IPv4 text, so names, IPv6 text and text with trailing
    // bytes get no URL.
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    std::string scheme = "http://";
    std::string name = host;
    // Without "://" the host is taken whole and http is assumed; a scheme other than http or https
    // refuses the host.
    if (const auto sep = host.find("://"); sep != std::string::npos) {
        scheme = host.substr(0, sep + 3);
        name = host.substr(sep + 3);
        if (scheme != "http://" && scheme != "https://") return std::nullopt;
    }
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) return std::nullopt;
    const std::string base = scheme + name;
    // Any space or control byte in scheme or host refuses the host, so it cannot split or change
    // the URL.
    for (const char c : base)
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
    return base + kRequestPath + address;
}

void Geocode::parseReply(std::string_view reply, GeocodeEntry& entry) {
    // The fetch keeps at most kMaxReply bytes; this cap holds the same limit for replies from any
    // other Fetch.
    reply = reply.substr(0, kMaxReply);
    reply = reply.substr(0, reply.find('\0'));  // a text ends at its first NUL
    const std::size_t len = reply.size();

    // First line ends in the two-letter code and one more byte: "... (US)".
    std::size_t i = reply.find('\n');
    // With no newline, i is set to len, so the city start lies past the end and the city comes out
    // empty.
    if (i == std::string_view::npos)
        i = len;
    else if (i >= 3)
        entry.setCountry(std::string(reply.substr(i - 3, 2)));

    // Second line: six bytes of label, then "City, ST". Every position is
    // bounded by the reply, so short replies give empty texts.
    const std::size_t cityStart = i + 7;
    // An empty reply, as from a failed fetch, ends here, which marks the entry as a failed lookup.
    if (cityStart >= len) {
        entry.setCity(std::string());
        return;
    }
    std::size_t cityEnd = len;
    std::optional<std::size_t> lastComma;
    // The scan starts one byte past cityStart, so a comma in the city's first byte is not taken as
    // its end. The first comma ends the city and the last comma starts the state, e.g. "\nCity:
    // Boston, MA" gives city "Boston" and state "MA".
    for (std::size_t p = i + 8; p < len; ++p) {
        if (reply[p] != ',') continue;
        if (cityEnd == len) cityEnd = p;
        lastComma = p;
    }
    entry.setCity(std::string(reply.substr(cityStart, cityEnd - cityStart)));
    // The state skips the comma and the blank after it and runs to the end of the reply. It is
    // empty when the reply ends right after the comma, and stays unset when there is no comma.
    if (lastComma) entry.setState(*lastComma + 2 < len ? std::string(reply.substr(*lastComma + 2)) : std::string());
}

std::shared_ptr<const GeocodeEntry> Geocode::geocode(const std::string& address) {
    std::string host;
    {
        std::lock_guard lock(mLock);
        // Cached answers, failed ones included, return at once without asking the service again.
        if (const auto it = mEntries.find(address); it != mEntries.end()) return it->second;
        host = mHost;
    }
    auto entry = std::make_shared<GeocodeEntry>(address);
    // Without a host nothing is sent and the entry is not cached, so a host set later is still
    // asked for this address.
    if (host.empty()) {
        entry->setCity(std::string());
        return entry;
    }
    const auto url = requestUrl(host, address);
    // A refused URL and a failed fetch both turn into an empty reply and give an empty city.
    const std::string reply = url ? mFetch(*url, mSettings.timeout).value_or(std::string()) : std::string();
    parseReply(reply, *entry);

    std::lock_guard lock(mLock);
    // If another thread stored this address first, emplace leaves that entry in the map; this
    // caller still receives its own entry.
    mEntries.emplace(address, entry);  // a concurrent first answer stays
    return entry;
}

namespace {

struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl write callback. It appends only what fits under kMaxReply. Returning less than it was
// given makes libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = Geocode::kMaxReply - body->size();
    body->append(data, std::min(bytes, room));
    // Past the first 200 bytes nothing is read: end the transfer.
    return bytes <= room ? bytes : 0;
}

}  // namespace

std::optional<std::string> Geocode::curlFetch(const std::string& url, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    // curl_global_init is not thread-safe, so it runs only once per process, on the first fetch.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    std::string body;
    const long ms = static_cast<long>(timeout.count());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Only http and https are allowed and redirects are not followed, so a reply cannot send the
    // request elsewhere.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    // Without signals, libcurl's timeouts do not use SIGALRM, which other threads of the process
    // would also see.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, ms);
    // With FAILONERROR an HTTP status of 400 or more counts as a failure, so an error page is not
    // parsed as a location.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl.get());
    // A write error with exactly kMaxReply bytes kept is the cut made by collect, not a failure,
    // so that body is returned.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.size() == kMaxReply)) return body;
    diag("Geocode::geocode", "%s", curl_easy_strerror(rc));
    return std::nullopt;
}

}  // namespace tarvelle
