#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "client/Result.h"

namespace tarvelle {

// One property list whose top object is a dictionary, with the format it was
// stored in, so that a rewrite keeps XML as XML and binary as binary.
class PlistFile {
public:
    enum class Format { Xml, Binary };

    // None when the bytes are not a property list with a dictionary on top
    // (or are refused as plist::readDictionary refuses them); why says which.
    static std::unique_ptr<PlistFile> parse(const std::vector<char>& bytes, std::string* why = nullptr);
    // None when the file cannot be read or does not parse as above; why says
    // which. Only a regular file is read, and a link at the path is refused
    // (a rewrite would replace the link, not what it points to).
    static std::unique_ptr<PlistFile> read(const std::string& path, std::string* why = nullptr);
    static constexpr std::size_t kMaxFileSize = 16 * 1024 * 1024;

    Format format() const { return mFormat; }
    void setFormat(Format format) { mFormat = format; }

    // The value of key (owned by this list), or nullptr.
    plist_t find(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    // Every element must be a string; otherwise none.
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    // How launchd reads a flag: booleans as they are, numbers non-zero, strings
    // starting (after blanks, sign and zeros) with Y, y, T, t or 1-9; anything else false.
    bool boolReading(const std::string& key) const;
    static bool boolReading(plist_t node);
    // Text of a value for a log line; "(null)" when there is none.
    static std::string describe(plist_t node);

    void setBool(const std::string& key, bool value);

    // The whole list in the remembered format.
    std::vector<char> serialize() const;

    // Writes to a temporary file in the same folder, gives it the owner and mode
    // of the file it replaces (when there is one), syncs and renames it into place.
    // On failure the old file is untouched, the temporary file is gone and the result says why.
    Result<void> writeAtomically(const std::string& path) const;

private:
    struct Free {
        void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
    };
    using Owned = std::unique_ptr<void, Free>;

    PlistFile(Owned dict, Format format) : mDict(std::move(dict)), mFormat(format) {}

    Owned mDict;
    Format mFormat;
};

}  // namespace tarvelle
