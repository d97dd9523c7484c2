#include "client/PropertyList.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/Diagnostics.h"

namespace tarvelle::plist {

namespace {

constexpr std::size_t kDeeper = kMaxDepth + 1;  // what the scans answer once past the bound
constexpr auto npos = std::string_view::npos;

// Where markup that libplist ends at `terminator`, stepping over text in double
// quotes, ends; npos when reading it with and without the quotes could end it
// in different places (an odd number of quotes before the first terminator).
std::size_t markupEnd(std::string_view s, std::size_t from, std::string_view terminator) {
    const std::size_t end = s.find(terminator, from);
    if (end == npos) return npos;
    if (std::count(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(end), '"') % 2)
        return npos;
    return end;
}

// Elements open at once, the <plist> around everything not counted. Comments,
// character data and declarations are stepped over as libplist steps over them.
Result<std::size_t> xmlDepth(std::string_view s) {
    std::size_t open = 0, deepest = 0;
    bool wrapped = false;
    for (std::size_t at = s.find('<'); at != npos; at = s.find('<', at)) {
        const std::string_view rest = s.substr(at);
        std::size_t end = npos;
        if (rest.starts_with("<!--")) {
            if ((end = s.find("-->", at + 4)) == npos) return Failure{"a comment without its end"};
            at = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            if ((end = s.find("]]>", at + 9)) == npos) return Failure{"character data without its end"};
            at = end + 3;
        } else if (rest.starts_with("<?")) {
            if ((end = markupEnd(s, at + 2, "?>")) == npos) return Failure{"a declaration whose end cannot be told"};
            at = end + 2;
        } else if (rest.starts_with("<!DOCTYPE")) {
            end = markupEnd(s, at, ">");
            if (end == npos || s.substr(at, end - at).find('[') != npos)
                return Failure{"a document type whose end cannot be told"};
            at = end + 1;
        } else if (rest.starts_with("<!")) {
            return Failure{"unknown markup \"<!\""};
        } else {
            end = markupEnd(s, at + 1, ">");
            if (end == npos || s.substr(at + 1, end - at - 1).find('<') != npos)
                return Failure{"a tag whose end cannot be told"};
            if (s[at + 1] == '/') {
                if (open > 0) --open;
            } else if (s[end - 1] != '/') {
                if (open == 0 && deepest == 0) wrapped = s.substr(at + 1).starts_with("plist");
                deepest = std::max(deepest, ++open);
                if (deepest > kDeeper + 1) break;
            }
            at = end + 1;
        }
    }
    return std::min(wrapped ? deepest - 1 : deepest, kDeeper);
}

std::uint64_t bigEndian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The longest chain of containers below the top object, walked without
// recursion; an object met again is not walked again. libplist builds a value
// for every reference it follows, so objects shared between containers may
// unfold into far more values than the list has bytes; without shared
// containers (no writer shares them) it cannot have more.
Result<std::size_t> binaryDepth(std::string_view s) {
    constexpr std::size_t kHeader = 8, kTrailer = 32;
    const Failure malformed{"a malformed binary property list"};
    if (s.size() < kHeader + kTrailer) return malformed;
    const auto* data = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t objectsEnd = s.size() - kTrailer;
    const unsigned char* trailer = data + objectsEnd;
    const std::size_t offsetSize = trailer[6], refSize = trailer[7];
    const std::uint64_t count = bigEndian(trailer + 8, 8), top = bigEndian(trailer + 16, 8),
                        table = bigEndian(trailer + 24, 8);
    if (offsetSize == 0 || offsetSize > 8 || refSize == 0 || refSize > 8 || count == 0 || top >= count ||
        table < kHeader || table >= objectsEnd || count > (objectsEnd - table) / offsetSize)
        return malformed;
    const std::uint64_t mostValues = s.size();
    const Failure unfoldsTooFar{"a binary property list whose shared objects unfold to more values than it has bytes"};

    struct Frame {
        std::uint64_t index = 0;
        const unsigned char* refs = nullptr;
        std::uint64_t refCount = 0, next = 0;
        std::size_t tallest = 0;     // of the children seen so far
        std::uint64_t unfolded = 1;  // values built for it and the children seen so far
    };
    // The references an object holds: none for a plain value.
    auto frameOf = [&](std::uint64_t index, Frame& f) {
        f = Frame{index};
        const std::uint64_t at = bigEndian(data + table + index * offsetSize, offsetSize);
        if (at >= objectsEnd) return false;
        const unsigned kind = data[at] >> 4;
        const std::uint64_t perItem = kind == 0xD ? 2 : (kind == 0xA || kind == 0xC) ? 1 : 0;
        if (perItem == 0) return true;
        std::uint64_t size = data[at] & 0x0F, p = at + 1;
        if (size == 0x0F) {
            if (p >= objectsEnd || (data[p] & 0xF0) != 0x10) return false;
            const std::size_t width = std::size_t{1} << (data[p] & 0x0F);
            if (width > 8 || width > objectsEnd - p - 1) return false;
            size = bigEndian(data + p + 1, width);
            p += 1 + width;
        }
        if (size > (objectsEnd - p) / (perItem * refSize)) return false;
        f.refs = data + p;
        f.refCount = size * perItem;
        return true;
    };

    // Per object once walked: its height in levels (kOnPath while it is being
    // walked) and the values it unfolds to.
    constexpr std::uint8_t kOnPath = 0xFF;
    std::vector<std::uint8_t> height(count, 0);
    std::vector<std::uint32_t> unfolded(count, 0);
    std::vector<Frame> path(1);
    if (!frameOf(top, path[0])) return malformed;
    height[top] = kOnPath;
    std::size_t answer = 1;
    while (!path.empty()) {
        Frame& f = path.back();
        if (f.next == f.refCount) {
            const std::size_t h = f.tallest + 1;
            height[f.index] = static_cast<std::uint8_t>(h);
            unfolded[f.index] = static_cast<std::uint32_t>(f.unfolded);
            const std::uint64_t values = f.unfolded;
            path.pop_back();
            if (path.empty()) {
                answer = h;
                continue;
            }
            Frame& parent = path.back();
            parent.tallest = std::max(parent.tallest, h);
            if ((parent.unfolded += values) > mostValues) return unfoldsTooFar;
            continue;
        }
        const std::uint64_t child = bigEndian(f.refs + f.next++ * refSize, refSize);
        if (child >= count) return malformed;
        std::size_t h = height[child];
        if (h == kOnPath) return Failure{"a binary property list whose objects contain themselves"};
        if (h == 0) {
            if (path.size() >= kDeeper) return kDeeper;
            Frame next;
            if (!frameOf(child, next)) return malformed;
            if (next.refCount > 0) {
                height[child] = kOnPath;
                path.push_back(next);
                continue;
            }
            h = height[child] = 1;
            unfolded[child] = 1;
        }
        if (path.size() + h > kDeeper) return kDeeper;
        f.tallest = std::max(f.tallest, h);
        if ((f.unfolded += unfolded[child]) > mostValues) return unfoldsTooFar;
    }
    return answer;
}

bool isBinary(std::string_view bytes) {
    return bytes.size() <= std::numeric_limits<std::uint32_t>::max() &&
           plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) != 0;
}

}  // namespace

Result<std::size_t> nestingDepth(std::string_view bytes) {
    return isBinary(bytes) ? binaryDepth(bytes) : xmlDepth(bytes);
}

Result<Dictionary> readDictionary(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return Failure{"no property list: empty or too large"};
    const bool binary = isBinary(bytes);
    const auto depth = nestingDepth(bytes);
    if (!depth || *depth > kMaxDepth) {
        const std::string why =
            depth ? formatText("a property list nested deeper than %zu levels", kMaxDepth) : depth.error();
        diag("PropertyList::readDictionary", "refused %s (%zu bytes)", why.c_str(), bytes.size());
        return Failure{why};
    }
    plist_t root = nullptr;
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (binary)
        plist_from_bin(bytes.data(), size, &root);
    else
        plist_from_xml(bytes.data(), size, &root);
    Owned owned(root);
    if (!root || plist_get_node_type(root) != PLIST_DICT) return Failure{"not a property list with a dictionary on top"};
    return Dictionary{std::move(owned), binary};
}

Owned parseDictionary(std::string_view bytes) {
    auto read = readDictionary(bytes);
    return read ? std::move(read->root) : nullptr;
}

std::optional<std::string> stringValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text) return std::nullopt;
    // A text ends at its first NUL, as libplist writes it back and as every C
    // reader takes it: what follows must not ride along unseen.
    return std::string(text, strnlen(text, static_cast<std::size_t>(length)));
}

std::optional<std::uint64_t> unsignedValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    std::uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

}  // namespace tarvelle::plist
