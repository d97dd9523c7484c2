// The arguments of one test-control request, read with their ranges checked.
// Every failure is a ControlError whose text names the key, so a mistyped
// command line says what is wrong instead of being cut to some other value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvelle::kpeer {

class ControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ControlArgs {
public:
    // The request must be an object whose keys are "cmd" and those in known.
    ControlArgs(const nlohmann::json& request, const std::string& cmd, std::initializer_list<const char*> known);

    bool has(const char* key) const { return mRequest.contains(key); }
    // A whole number from 0 to max; fallback when the key is absent (none: required).
    std::uint64_t number(const char* key, std::uint64_t max, std::optional<std::uint64_t> fallback = std::nullopt) const;
    std::uint32_t u32(const char* key, std::optional<std::uint32_t> fallback = std::nullopt,
                      std::uint32_t max = UINT32_MAX) const;
    // A text; a number stands for its digits (the ctl command sends digits as numbers).
    std::string text(const char* key, std::optional<std::string> fallback = std::nullopt) const;
    // One of the names, or, when numberMax is given, a number up to it.
    std::uint32_t choice(const char* key, const std::map<std::string, std::uint32_t, std::less<>>& names,
                         std::uint32_t fallback, std::optional<std::uint32_t> numberMax = std::nullopt) const;
    // An IPv4 address, dotted or as one number.
    std::uint32_t ipv4(const char* key, std::uint32_t fallback) const;
    // A list of 32-bit numbers.
    std::vector<std::uint32_t> u32List(const char* key) const;

private:
    const nlohmann::json& at(const char* key) const;
    const nlohmann::json& mRequest;
};

}  // namespace tarvelle::kpeer
