#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelle {

// Where one IPv4 address is located. A failed lookup has an empty city and no
// country or state.
class GeocodeEntry {
public:
    explicit GeocodeEntry(std::string address);  // initWithIPAddress:

    const std::string& address() const { return mAddress; }
    const std::optional<std::string>& country() const { return mCountry; }
    const std::optional<std::string>& state() const { return mState; }
    const std::optional<std::string>& city() const { return mCity; }
    const std::optional<std::string>& longitude() const { return mLongitude; }
    const std::optional<std::string>& latitude() const { return mLatitude; }

    void setCountry(std::optional<std::string> v) { mCountry = std::move(v); }
    void setState(std::optional<std::string> v) { mState = std::move(v); }
    void setCity(std::optional<std::string> v) { mCity = std::move(v); }
    void setLongitude(std::optional<std::string> v) { mLongitude = std::move(v); }
    void setLatitude(std::optional<std::string> v) { mLatitude = std::move(v); }

private:
    std::string mAddress;
    std::optional<std::string> mCountry, mState, mCity, mLongitude, mLatitude;
};

// Asks the user's chosen IP geolocation service, once per address for the
// life of the process. With no service host set nothing is sent anywhere.
class Geocode {
public:
    static constexpr std::size_t kMaxReply = 200;
    static constexpr const char* kRequestPath = "/get_html.php?ip=";

    struct Settings {
        std::chrono::milliseconds timeout {5000};  // whole request
    };
    // GET of the URL; the body, or none when the request failed.
    using Fetch = std::function<std::optional<std::string>(const std::string& url, std::chrono::milliseconds timeout)>;

    Geocode();  // libcurl, default settings
    Geocode(Settings settings, Fetch fetch);

    static Geocode& getInstance();

    // "host", "host:port", "http://host" or "https://host"; empty for none.
    void setServiceHost(std::string host);
    std::string serviceHost() const;

    // Blocks while the service is asked. Every answer, failures included, is
    // kept; an address asked while no host was set is not kept, so that
    // setting a host later takes effect.
    std::shared_ptr<const GeocodeEntry> geocode(const std::string& address);

    // Cuts country, state and city out of a reply (its first 200 bytes).
    static void parseReply(std::string_view reply, GeocodeEntry& entry);
    // The request URL, or none when the host is empty or the address is not
    // IPv4 address text.
    static std::optional<std::string> requestUrl(const std::string& host, const std::string& address);

    static std::optional<std::string> curlFetch(const std::string& url, std::chrono::milliseconds timeout);

private:
    Settings mSettings;
    Fetch mFetch;
    mutable std::mutex mLock;  // guards the entries and the host
    std::string mHost;
    std::map<std::string, std::shared_ptr<const GeocodeEntry>> mEntries;
};

}  // namespace tarvelle
