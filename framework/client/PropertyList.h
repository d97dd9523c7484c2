#pragma once

// Reading property lists with libplist's C interface: its C++ wrapper leaks
// the children of arrays, and these texts come from other processes and
// bundles. Internal to tarvelle-core.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvelle::plist {

struct Free {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Owned = std::unique_ptr<void, Free>;

// XML or binary; none when the bytes are not a property list or its root is
// not a dictionary.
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
