// Small value objects of a rule: number range, IPv4 address or host name,
// port range, executable path. They keep their fields in members of their
// own, not in a value map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/TarvelleObject.h"

namespace tarvelle {

// A range of numbers; 0-0 means any value. Binary form: beg, end.
class TarvelleNumb : public TarvelleCodable {
public:
    TarvelleNumb() = default;
    TarvelleNumb(std::uint32_t beg, std::uint32_t end) : mBeg(beg), mEnd(end) {}

    std::uint32_t beg() const { return mBeg; }
    std::uint32_t end() const { return mEnd; }
    void setBeg(std::uint32_t v) { mBeg = v; }
    void setEnd(std::uint32_t v) { mEnd = v; }

    // "*" for 0-0, "beg" for a single value, else "beg-end".
    virtual std::string stringValue() const;

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return std::make_shared<TarvelleNumb>(*this); }

protected:
    void clearRange() { mBeg = mEnd = 0; }

private:
    std::uint32_t mBeg = 0;
    std::uint32_t mEnd = 0;
};

// An IPv4 range (first octet most significant) or a host name.
// Binary form: 1 and the name as a string, or 2, beg, end.
class TarvelleAddr : public TarvelleNumb {
public:
    static constexpr std::uint32_t kKindName = 1;
    static constexpr std::uint32_t kKindRange = 2;

    TarvelleAddr() = default;

    const std::optional<std::string>& addr() const { return mAddr; }
    void setAddr(std::optional<std::string> name) { mAddr = std::move(name); }

    // Parses what a user typed: "*", a host name, a.b.c.d or a.b.c.d-e.f.g.h.
    // On false the address is left cleared (any), never at its earlier value.
    bool setStringValue(std::string_view text);
    std::string stringValue() const override;
    bool hasAddress() const;

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return std::make_shared<TarvelleAddr>(*this); }

private:
    bool hasName() const { return mAddr && !mAddr->empty(); }

    std::optional<std::string> mAddr;
};

// A port range; binary form as TarvelleNumb.
class TarvellePort : public TarvelleNumb {
public:
    TarvellePort() = default;
    TarvellePort(std::uint32_t beg, std::uint32_t end) : TarvelleNumb(beg, end) {}

    // "80", "20-21", "*". On false the range is left 0-0.
    bool setStringValue(std::string_view text);
    std::string stringValue() const override { return stringValue(false); }
    // stringValue: -- a single port prints as its TCP service name when the
    // services database has one.
    std::string stringValue(bool withServiceNames) const;

    CodableRef clone() const override { return std::make_shared<TarvellePort>(*this); }
};

// An executable path; binary form: the path as a string.
class TarvelleExec : public TarvelleCodable {
public:
    TarvelleExec() = default;

    const std::optional<std::string>& exec() const { return mExec; }
    void setExec(std::optional<std::string> path) { mExec = std::move(path); }

    void encode(Data& out) const override;
    void decode(Cursor& in) override;
    CodableRef clone() const override { return std::make_shared<TarvelleExec>(*this); }

private:
    std::optional<std::string> mExec;
};

}  // namespace tarvelle
