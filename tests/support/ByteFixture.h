// Writes test fixtures byte by byte: big-endian words and length-prefixed
// strings, so expected wire forms are spelled out in the tests themselves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "records/TarvelleObject.h"

namespace tarvelle::test {

class Bytes {
public:
    Bytes& u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) mData.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    Bytes& u32s(std::initializer_list<std::uint32_t> vs) {
        for (auto v : vs) u32(v);
        return *this;
    }
    Bytes& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
    // u32 length, then the bytes.
    Bytes& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        mData.insert(mData.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& raw(std::initializer_list<std::uint8_t> b) {
        mData.insert(mData.end(), b.begin(), b.end());
        return *this;
    }
    Bytes& append(const Bytes& other) {
        mData.insert(mData.end(), other.mData.begin(), other.mData.end());
        return *this;
    }
    const Data& data() const { return mData; }
    std::size_t size() const { return mData.size(); }
    operator const Data&() const { return mData; }
    operator ByteView() const { return mData; }

private:
    Data mData;
};

}  // namespace tarvelle::test
