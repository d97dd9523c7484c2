/*
 * Checks the arguments of one JSON control request and reads them as typed values. The constructor
 * refuses anything but an object and any key other than cmd that the command does not list, so
 * later reads only meet known keys. Each reader returns a fallback for an absent key but throws
 * ControlError for a present value of the wrong kind, quoting that value shortened through shown.
 */
#include "ControlArgs.h"

#include <charconv>

namespace tarvelle::kpeer {

namespace {

constexpr std::size_t kShownChars = 40;

// The value as the answer quotes it: JSON text, shortened.
std::string shown(const nlohmann::json& v) {
    // Invalid UTF-8 is replaced rather than thrown; a 50-character dump becomes its first 40
    // characters plus "...".
    std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kShownChars) text = text.substr(0, kShownChars) + "...";
    return text;
}

std::string names(const std::map<std::string, std::uint32_t, std::less<>>& choices) {
    std::string out;
    // Names come out in the map's sorted order, joined by commas.
    for (const auto& [name, value] : choices) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

ControlArgs::ControlArgs(const nlohmann::json& request, const std::string& cmd,
                         std::initializer_list<const char*> known)
    : mRequest(request) {
    if (!request.is_object()) throw ControlError("the request is not an object");
    for (const auto& [key, value] : request.items()) {
        if (key == "cmd") continue;
        bool ok = false;
        for (const char* k : known) ok = ok || key == k;
        if (!ok) throw ControlError("unknown key \"" + key + "\" for " + cmd);
    }
}

const nlohmann::json& ControlArgs::at(const char* key) const {
    auto it = mRequest.find(key);
    if (it == mRequest.end()) throw ControlError(std::string(key) + ": missing");
    return *it;
}

std::uint64_t ControlArgs::number(const char* key, std::uint64_t max, std::optional<std::uint64_t> fallback) const {
    // The fallback applies only to an absent key; a present null or text value still throws.
    if (fallback && !has(key)) return *fallback;
    const nlohmann::json& v = at(key);
    // Negative numbers parse as signed, fractions and numbers past 64 bits as floats: all refused.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        throw ControlError(std::string(key) + ": " + shown(v) + " is not a whole number from 0 to " +
                           std::to_string(max));
    return v.get<std::uint64_t>();
}

std::uint32_t ControlArgs::u32(const char* key, std::optional<std::uint32_t> fallback, std::uint32_t max) const {
    return static_cast<std::uint32_t>(number(key, max, fallback));
}

std::string ControlArgs::text(const char* key, std::optional<std::string> fallback) const {
    if (fallback && !has(key)) return *fallback;
    const nlohmann::json& v = at(key);
    if (v.is_string()) return v.get<std::string>();
    // An unsigned number is accepted as its decimal text, so 42 reads as "42".
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    throw ControlError(std::string(key) + ": " + shown(v) + " is not a text");
}

std::uint32_t ControlArgs::choice(const char* key, const std::map<std::string, std::uint32_t, std::less<>>& choices,
                                  std::uint32_t fallback, std::optional<std::uint32_t> numberMax) const {
    if (!has(key)) return fallback;
    const nlohmann::json& v = at(key);
    // Numbers are taken only when numberMax is given; without it a number fails like an unknown
    // name.
    if (numberMax && v.is_number()) return u32(key, std::nullopt, *numberMax);
    if (v.is_string())
        if (auto it = choices.find(v.get<std::string>()); it != choices.end()) return it->second;
    throw ControlError(std::string(key) + ": " + shown(v) + " is none of " + names(choices) +
                       (numberMax ? " (or a number up to " + std::to_string(*numberMax) + ")" : ""));
}

std::uint32_t ControlArgs::ipv4(const char* key, std::uint32_t fallback) const {
    if (!has(key)) return fallback;
    const nlohmann::json& v = at(key);
    if (v.is_number()) return u32(key);
    // A value that is neither a number nor a string becomes empty text and fails on the first
    // part.
    const std::string text = v.is_string() ? v.get<std::string>() : std::string();
    std::uint32_t addr = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    for (int part = 0; part < 4; ++part) {
        unsigned byte = 0;
        auto [next, ec] = std::from_chars(p, end, byte);
        const bool last = part == 3;
        if (ec != std::errc() || byte > 255 || (last ? next != end : next == end || *next != '.')) {
            throw ControlError(std::string(key) + ": " + shown(v) + " is no IPv4 address");
        }
        addr = (addr << 8) | byte;
        p = last ? next : next + 1;
    }
    return addr;
}

std::vector<std::uint32_t> ControlArgs::u32List(const char* key) const {
    std::vector<std::uint32_t> out;
    // An absent key gives an empty list, not an error.
    if (!has(key)) return out;
    const nlohmann::json& v = at(key);
    if (!v.is_array()) throw ControlError(std::string(key) + ": " + shown(v) + " is not a list of numbers");
    for (const nlohmann::json& item : v) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > UINT32_MAX)
            throw ControlError(std::string(key) + ": " + shown(item) + " is not a whole number from 0 to " +
                               std::to_string(UINT32_MAX));
        out.push_back(item.get<std::uint32_t>());
    }
    return out;
}

}  // namespace tarvelle::kpeer
