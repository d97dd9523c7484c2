#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/TarvelleObject.h"

namespace tarvelle {

// Optional views of one field of a record, for the getters that answer the
// stored value or none. Texts are copies: another thread may replace the
// record's in-memory keys while a reader still uses the text.
inline std::optional<std::uint32_t> optU32(const TarvelleObject& r, std::string_view key) {
    auto n = r.numberForKey(key);
    return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

inline std::optional<std::uint64_t> optU64(const TarvelleObject& r, std::string_view key) {
    return r.numberForKey(key);
}

inline std::optional<std::string> optText(const TarvelleObject& r, std::string_view key) {
    const std::string* s = r.stringForKey(key);
    return s ? std::optional<std::string>(*s) : std::nullopt;
}

// Setters: a value is stored, none removes the key.
inline void setOptU32(TarvelleObject& r, std::optional<std::uint32_t> v, std::string_view key) {
    r.setObject(v ? std::optional<Value>(*v) : std::nullopt, key);
}

inline void setOptText(TarvelleObject& r, std::optional<std::string> v, std::string_view key) {
    r.setObject(v ? std::optional<Value>(std::move(*v)) : std::nullopt, key);
}

inline void setOptData(TarvelleObject& r, std::optional<Data> v, std::string_view key) {
    r.setObject(v ? std::optional<Value>(std::move(*v)) : std::nullopt, key);
}

}  // namespace tarvelle
