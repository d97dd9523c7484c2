#pragma once

// Reading property lists with libplist's C interface: its C++ wrapper leaks
// the children of arrays, and these texts come from other processes and
// bundles. Internal to tarvelle-core.

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/Result.h"

namespace tarvelle::plist {

struct Free {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Owned = std::unique_ptr<void, Free>;

// libplist reads and frees a list one call per level, so a hostile list a few
// hundred kilobytes long runs it out of stack; no list of ours comes near this.
inline constexpr std::size_t kMaxDepth = 64;

struct Dictionary {
    Owned root;
    bool binary = false;
};

// The one way bytes become a property list: XML or binary with a dictionary
// on top. A list nested deeper than kMaxDepth (counting the top dictionary)
// is refused, with a log line, before libplist sees it; so is one that
// nestingDepth cannot measure.
Result<Dictionary> readDictionary(std::string_view bytes);

// How deeply the values of bytes nest, looked at without building them: the
// top value is level 1. Stops at kMaxDepth + 1. Why not, for markup whose
// nesting cannot be told (binary objects out of range or containing
// themselves, XML tags whose end depends on how quotes are read), and for a
// binary list whose shared objects would unfold to more values than it has
// bytes (a few hundred bytes can otherwise ask libplist for gigabytes).
Result<std::size_t> nestingDepth(std::string_view bytes);

// readDictionary's root, or none.
Owned parseDictionary(std::string_view bytes);

std::optional<std::string> stringValue(plist_t dict, const char* key);
std::optional<std::uint64_t> unsignedValue(plist_t dict, const char* key);

// Calls f(key, value) for each item of a dictionary.
template <typename F>
void forEachItem(plist_t dict, F&& f) {
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    if (!iter) return;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (!value) {
            std::free(key);
            break;
        }
        const std::string name = key ? key : "";
        std::free(key);
        f(name, value);
    }
    std::free(iter);
}

}  // namespace tarvelle::plist
