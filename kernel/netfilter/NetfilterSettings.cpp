/*
 * Applies the keys of the "netfilter" settings object over the given defaults, checking each
 * value's type and range. The helpers `whole` and `positive` bound the numeric settings, and
 * `isIpv4Prefix` checks each excluded address. Any bad value or unknown key throws, and the catch
 * block turns the first failure into a Failure prefixed with "netfilter: ".
 */
#include "NetfilterSettings.h"

#include <arpa/inet.h>

#include <charconv>
#include <nlohmann/json.hpp>

namespace tarvelle::kpeer {

namespace {

std::uint32_t whole(const std::string& key, const nlohmann::json& value) {
    // Negative and fractional numbers are not unsigned integers, so they fail the first test.
    // Values like 4294967296 fail the 64-bit bound check, before the 32-bit get could cut them
    // short.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFu)
        throw std::runtime_error(key + " must be a whole number below 2^32");
    return value.get<std::uint32_t>();
}

// Zero is refused here. Use `whole` instead for settings where 0 has a meaning.
std::uint32_t positive(const std::string& key, const nlohmann::json& value) {
    const auto n = whole(key, value);
    if (n == 0) throw std::runtime_error(key + " must be positive");
    return n;
}

}  // namespace

bool isIpv4Prefix(const std::string& text) {
    const auto slash = text.find('/');
    in_addr a{};
    if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
    if (slash == std::string::npos) return true;
    const std::string bits = text.substr(slash + 1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // The whole rest must parse. "8" passes; "", "8x" and "33" fail.
    return ec == std::errc() && end == bits.data() + bits.size() && !bits.empty() && n <= 32;
}

Result<NetfilterSettings> loadNetfilterSettings(const nlohmann::json& j, NetfilterSettings s) {
    try {
        if (!j.is_object()) throw std::runtime_error("netfilter is not an object");
        for (const auto& [key, value] : j.items()) {
            if (key == "enabled") s.enabled = value.get<bool>();
            else if (key == "queue_num") {
                // A wrong JSON type makes get throw a json exception, which is caught below like
                // the range errors.
                const auto num = value.get<std::uint32_t>();
                if (num > 0xFFFF) throw std::runtime_error("queue_num must be below 65536");
                s.queueNum = static_cast<std::uint16_t>(num);
            }
            else if (key == "capture_queue_num") {
                const auto num = value.get<std::uint32_t>();
                if (num > 0xFFFF) throw std::runtime_error("capture_queue_num must be below 65536");
                s.captureQueueNum = static_cast<std::uint16_t>(num);
            }
            else if (key == "queue_max_len") s.queueMaxLen = positive(key, value);
            else if (key == "fail_mode") {
                const auto mode = value.get<std::string>();
                if (mode != "open" && mode != "closed") throw std::runtime_error("fail_mode must be \"open\" or \"closed\"");
                s.failOpen = mode == "open";
            } else if (key == "incoming") s.incoming = value.get<bool>();
            else if (key == "exclude_ports") {
                // The given list replaces the defaults instead of extending them.
                s.excludePorts.clear();
                for (const auto& p : value) {
                    const auto port = p.get<std::uint32_t>();
                    if (port == 0 || port > 0xFFFF) throw std::runtime_error("exclude_ports: " + p.dump() + " is no port");
                    s.excludePorts.push_back(static_cast<std::uint16_t>(port));
                }
            } else if (key == "exclude_addresses") {
                s.excludeAddresses.clear();
                for (const auto& a : value) {
                    const auto text = a.get<std::string>();
                    if (!isIpv4Prefix(text)) throw std::runtime_error("exclude_addresses: \"" + text + "\" is no IPv4 address");
                    s.excludeAddresses.push_back(text);
                }
            } else if (key == "drop_ipv6") s.dropIpv6 = value.get<bool>();
            else if (key == "iptables") s.iptables = value.get<std::string>();
            else if (key == "ip6tables") s.ip6tables = value.get<std::string>();
            else if (key == "decided_keep_ms") s.decidedKeep = std::chrono::milliseconds(whole(key, value));
            else if (key == "daemon_wait_ms") s.daemonWait = std::chrono::milliseconds(whole(key, value));
            else if (key == "held_per_user") s.heldPerUser = positive(key, value);
            else if (key == "queued_per_user") s.queuedPerUser = positive(key, value);
            else throw std::runtime_error("unknown key " + key);
        }
        // This is checked after every key, so defaults count too: setting only queue_num to 4708
        // collides with the default capture queue.
        if (s.captureQueueNum == s.queueNum) throw std::runtime_error("capture_queue_num must differ from queue_num");
    } catch (const std::exception& e) {
        return Failure{std::string("netfilter: ") + e.what()};
    }
    return s;
}

}  // namespace tarvelle::kpeer
