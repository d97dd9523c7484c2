/*
 * Parses, prints and encodes the small values of a rule: number ranges, IPv4 ranges or host names,
 * port ranges and executable paths. Typed text is broken up by split and trim and read by
 * leadingNumber; dottedQuad packs an address into one word with the first octet most significant,
 * and dotted prints it back. TarvelleAddr and TarvellePort keep their bounds in TarvelleNumb's
 * beg/end and reuse its 8-byte big-endian form, with TarvelleAddr adding a kind word in front.
 * Port names come from the services database through a process-wide cache guarded by a mutex.
 */
#include "records/TarvelleValues.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/Diagnostics.h"

namespace tarvelle {

namespace {

// Always yields at least one part: empty text gives one empty part, and "1..2" split on '.' gives
// "1", "" and "2", so part counts include empty pieces.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Value of the leading decimal digits (0 when there are none), saturated
// well above any limit the callers check.
std::uint64_t leadingNumber(std::string_view text) {
    // Reading stops at the first non-digit, so "12ab" reads 12 and "" or " 5" reads 0; callers
    // trim first when blanks may lead.
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // v is at most 0xFFFFFFFF when a digit is added, so the 64-bit value cannot overflow;
        // anything larger becomes 2^32, which still fails the 255 and 65535 checks.
        if (v > 0xFFFFFFFFull) return 0x100000000ull;
    }
    return v;
}

// The same six characters the C locale's isspace accepts, tested without any locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// a.b.c.d into one number; an octet above 255 is refused rather than wrapped,
// so the rule never covers an address other than the one typed.
std::optional<std::uint32_t> dottedQuad(std::string_view a, std::string_view b, std::string_view c,
                                        std::string_view d) {
    // Each octet shifts the earlier ones up by 8 bits: "10","0","0","1" gives 0x0A000001. An empty
    // part reads as 0.
    std::uint32_t v = 0;
    for (std::string_view part : {a, b, c, d}) {
        const std::uint64_t octet = leadingNumber(part);
        if (octet > 255) return std::nullopt;
        v = (v << 8) | static_cast<std::uint32_t>(octet);
    }
    return v;
}

std::string dotted(std::uint32_t v) {
    return formatText("%d.%d.%d.%d", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                      static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

}  // namespace

// ---- TarvelleNumb ---------------------------------------------------------

std::string TarvelleNumb::stringValue() const {
    // A range with beg 0 and a nonzero end falls through to the last form, so 0-5 prints "0-5".
    if (mBeg == 0 && mEnd == 0) return "*";
    if (mBeg != 0 && (mEnd == 0 || mEnd == mBeg)) return formatText("%lu", static_cast<unsigned long>(mBeg));
    return formatText("%lu-%lu", static_cast<unsigned long>(mBeg), static_cast<unsigned long>(mEnd));
}

void TarvelleNumb::encode(Data& out) const {
    TarvelleObject::hton32(out, mBeg);
    TarvelleObject::hton32(out, mEnd);
}

void TarvelleNumb::decode(Cursor& in) {
    std::uint32_t beg = 0, end = 0;
    // Checking for both words first means a short input fails the cursor and leaves both bounds
    // unchanged rather than half-updated.
    if (!in.fits(8)) {
        in.fail();
        return;
    }
    in.readU32(beg);
    in.readU32(end);
    mBeg = beg;
    mEnd = end;
}

// ---- TarvelleAddr ---------------------------------------------------------

bool TarvelleAddr::setStringValue(std::string_view text) {
    // Both forms are cleared before parsing, which is what leaves a refused text as "any".
    mAddr.reset();
    clearRange();
    if (text == "*") return true;

    const bool numeric = text.find_first_not_of("0123456789.-") == std::string_view::npos;
    if (!text.empty() && !numeric) {
        mAddr = std::string(trim(text));
        return true;
    }

    const std::vector<std::string_view> p = split(text, '.');
    // A single address sets only beg; end stays 0, which stringValue prints as one address.
    if (p.size() == 4) {
        const auto beg = dottedQuad(p[0], p[1], p[2], p[3]);
        if (!beg) return false;
        setBeg(*beg);
        return true;
    }
    if (p.size() == 7) {
        const std::size_t dash = p[3].find('-');
        if (dash == std::string_view::npos) return false;
        const auto beg = dottedQuad(p[0], p[1], p[2], p[3].substr(0, dash));
        const auto end = dottedQuad(p[3].substr(dash + 1), p[4], p[5], p[6]);
        if (!beg || !end) return false;
        setBeg(*beg);
        setEnd(*end);
        return true;
    }
    return false;
}

// A name, when present, wins over any range that is also set.
std::string TarvelleAddr::stringValue() const {
    if (hasName()) return *mAddr;
    if (beg() == 0 && end() == 0) return "*";
    if (beg() != 0 && (end() == 0 || end() == beg())) return dotted(beg());
    return dotted(beg()) + "-" + dotted(end());
}

// A range with only one nonzero bound still counts as an address.
bool TarvelleAddr::hasAddress() const { return hasName() || beg() != 0 || end() != 0; }

// A range encodes as 12 bytes: kind 2, beg, end; a name encodes as kind 1 followed by the string.
void TarvelleAddr::encode(Data& out) const {
    if (hasName()) {
        TarvelleObject::hton32(out, kKindName);
        TarvelleObject::htonString(out, &*mAddr);
    } else {
        TarvelleObject::hton32(out, kKindRange);
        TarvelleNumb::encode(out);
    }
}

// When even the kind word cannot be read, the object is left as it was.
void TarvelleAddr::decode(Cursor& in) {
    std::uint32_t kind = 0;
    if (!in.readU32(kind)) return;
    if (kind == kKindName) {
        std::optional<std::string> name;
        TarvelleObject::ntohString(in, &name);
        // The decoded name replaces the old one even when no text was decoded, and the range is
        // zeroed so only one form is set.
        mAddr = std::move(name);
        clearRange();
    } else if (kind == kKindRange) {
        TarvelleNumb::decode(in);
        mAddr.reset();
    }
    // Any other kind: only the kind word is consumed.
}

// ---- TarvellePort ---------------------------------------------------------

bool TarvellePort::setStringValue(std::string_view text) {
    // Cleared first so a refused text leaves 0-0.
    clearRange();
    // More than one dash is refused. "*" reads as 0 through leadingNumber, giving 0-0, which
    // prints back as "*".
    const std::vector<std::string_view> p = split(text, '-');
    if (p.size() > 2) return false;
    // Leading blanks are skipped as by any integer reading of a typed text.
    const std::uint64_t beg = leadingNumber(trim(p[0]));
    // A single value becomes beg = end, so "80" stores 80-80 and prints as "80".
    const std::uint64_t end = p.size() == 2 ? leadingNumber(trim(p[1])) : beg;
    // Values above 65535, including the saturated 2^32, are refused.
    if (beg > 65535 || end > 65535) return false;
    setBeg(static_cast<std::uint32_t>(beg));
    setEnd(static_cast<std::uint32_t>(end));
    return true;
}

namespace {

// Each lookup scans the services database, and every decoded rule asks for
// its ports, so answers (also "none") are kept for the life of the process.
std::string tcpServiceName(std::uint16_t port) {
    static std::mutex lock;
    static std::unordered_map<std::uint16_t, std::string> known;
    {
        // The lock covers only the map; the database query runs unlocked, so two threads may look
        // up the same port, and emplace keeps whichever answer was stored first.
        std::lock_guard guard(lock);
        if (auto it = known.find(port); it != known.end()) return it->second;
    }
    std::string name;
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> buf{};
    // The port goes to the database in network byte order. A failed or empty lookup leaves the
    // name empty, and that empty answer is cached as well.
    if (getservbyport_r(htons(port), "tcp", &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->s_name)
        name = found->s_name;
    std::lock_guard guard(lock);
    known.emplace(port, name);
    return name;
}

}  // namespace

std::string TarvellePort::stringValue(bool withServiceNames) const {
    // Only a single nonzero port is looked up; ranges, 0-0 and ports with no service name print as
    // numbers.
    if (withServiceNames && beg() == end() && beg() != 0 && beg() <= 65535) {
        std::string name = tcpServiceName(static_cast<std::uint16_t>(beg()));
        if (!name.empty()) return name;
    }
    return TarvelleNumb::stringValue();
}

// ---- TarvelleExec ---------------------------------------------------------

void TarvelleExec::encode(Data& out) const {
    // An absent path is written as a zero-length string.
    TarvelleObject::htonString(out, mExec ? &*mExec : nullptr);
}

void TarvelleExec::decode(Cursor& in) {
    std::optional<std::string> path;
    TarvelleObject::ntohString(in, &path);
    // A failed read or an empty or invalid string keeps the earlier path instead of clearing it.
    if (!in.failed() && path) mExec = std::move(path);
}

}  // namespace tarvelle
