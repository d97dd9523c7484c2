/*
 * Wraps one property-list dictionary read from bytes or a file through libplist's C interface. It
 * keeps the list's binary or XML format so that it is written back the same way. The typed getters
 * (string, stringArray, boolReading) all look keys up with find and return none or false when a
 * key is missing or has the wrong type. setBool changes the dictionary in place. writeAtomically
 * serialises it and replaces the file through a temp file in the same folder, keeping the old
 * file's owner and mode.
 */
#include "client/PlistFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Diagnostics.h"
#include "client/PropertyList.h"
#include "client/RegularFile.h"

namespace tarvelle {

// libplist's C interface: its C++ binding (2.2) leaks the elements of every array it wraps.
// Every list comes in through plist::readDictionary.

std::unique_ptr<PlistFile> PlistFile::parse(const std::vector<char>& bytes, std::string* why) {
    // The view covers every byte, NULs included, so a binary list is passed whole.
    auto read = plist::readDictionary(std::string_view(bytes.data(), bytes.size()));
    if (!read) {
        if (why) *why = read.error();
        return nullptr;
    }
    // The parsed root is released into Owned, so this object alone owns it. The detected format is
    // kept for serialize.
    return std::unique_ptr<PlistFile>(
        new PlistFile(Owned(read->root.release()), read->binary ? Format::Binary : Format::Xml));
}

std::unique_ptr<PlistFile> PlistFile::read(const std::string& path, std::string* why) {
    // Passes Links::Refuse and the kMaxFileSize cap; a failure text from the read goes back
    // unchanged.
    const auto text = readRegularFile(path, Links::Refuse, kMaxFileSize);
    if (!text) {
        if (why) *why = text.error();
        return nullptr;
    }
    std::string unread;
    auto plist = parse(std::vector<char>(text->begin(), text->end()), &unread);
    // A parse failure is prefixed with the path so the reason names the file.
    if (!plist && why) *why = path + ": " + unread;
    return plist;
}

plist_t PlistFile::find(const std::string& key) const {
    // plist_dict_get_item returns null for a missing key; every getter relies on that.
    return plist_dict_get_item(static_cast<plist_t>(mDict.get()), key.c_str());
}

namespace {

std::string stringOf(plist_t node) {
    char* text = nullptr;
    // libplist hands back a malloc'd copy, which is freed here; a null value becomes an empty
    // string.
    plist_get_string_val(node, &text);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

}  // namespace

std::optional<std::string> PlistFile::string(const std::string& key) const {
    plist_t node = find(key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    return stringOf(node);
}

std::optional<std::vector<std::string>> PlistFile::stringArray(const std::string& key) const {
    plist_t array = find(key);
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> out;
    const uint32_t n = plist_array_get_size(array);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(array, i);
        // One non-string element makes the whole result none, not a shorter array. An empty array
        // gives an empty vector.
        if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        out.push_back(stringOf(item));
    }
    return out;
}

bool PlistFile::boolReading(const std::string& key) const { return boolReading(find(key)); }

bool PlistFile::boolReading(plist_t node) {
    if (!node) return false;
    switch (plist_get_node_type(node)) {
    // Booleans, integers and reals count as true when non-zero; any other type counts as false.
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return v != 0;
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return v != 0.0;
    }
    case PLIST_STRING: {
        const std::string s = stringOf(node);
        size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < s.size() && s[i] == '0') ++i;
        if (i >= s.size()) return false;
        const char c = s[i];
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
        return false;
    }
}

std::string PlistFile::describe(plist_t node) {
    if (!node) return "(null)";
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN:
        return boolReading(node) ? "1" : "0";
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The value is read as int64_t, so one with the top bit set prints negative, e.g.
        // 18446744073709551615 as "-1".
        return std::to_string(static_cast<int64_t>(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return formatText("%g", v);
    }
    case PLIST_STRING:
        return stringOf(node);
    case PLIST_ARRAY:
        return "(array)";
    case PLIST_DICT:
        return "(dictionary)";
    case PLIST_DATA:
        return "(data)";
    case PLIST_DATE:
        return "(date)";
    default:
        return "(value)";
    }
}

void PlistFile::setBool(const std::string& key, bool value) {
    // plist_dict_set_item replaces any value already under the key, and the dictionary takes
    // ownership of the new node.
    plist_dict_set_item(static_cast<plist_t>(mDict.get()), key.c_str(), plist_new_bool(value ? 1 : 0));
}

std::vector<char> PlistFile::serialize() const {
    char* data = nullptr;
    uint32_t length = 0;
    plist_t dict = static_cast<plist_t>(mDict.get());
    std::vector<char> out;
    if (mFormat == Format::Binary) {
        // Each buffer is released with the free call that matches its format. If serialisation
        // fails, the result is empty.
        plist_to_bin(dict, &data, &length);
        if (data) out.assign(data, data + length);
        plist_to_bin_free(data);
    } else {
        plist_to_xml(dict, &data, &length);
        if (data) out.assign(data, data + length);
        plist_to_xml_free(data);
    }
    return out;
}

namespace {

bool writeAll(int fd, const std::vector<char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Result<void> PlistFile::writeAtomically(const std::string& path) const {
    const std::vector<char> bytes = serialize();
    // An empty result means serialisation failed; writing it would replace the list with an empty
    // file.
    if (bytes.empty()) return Failure{"the property list could not be serialised"};

    const size_t slash = path.rfind('/');
    // The temp file goes in the target's folder as a hidden name, e.g. "/etc/x/a.plist" gives
    // "/etc/x/.a.plist.XXXXXX", so the rename stays within one filesystem.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + base + ".XXXXXX";
    // mkostemp fills in the X's and opens the file exclusively. O_CLOEXEC keeps the descriptor out
    // of child processes.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Failure{formatText("cannot create a file beside %s: %s", path.c_str(), std::strerror(errno))};

    // Every failure after the temp file exists closes and removes it, so no half-written file is
    // left behind.
    auto abandon = [&](std::string why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return Failure{std::move(why)};
    };

    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        struct stat fresh {};
        if (::fstat(fd, &fresh) != 0) return abandon(std::strerror(errno));
        // chown is called only when the owner differs, since changing the owner usually needs
        // privilege. Keeping the owner's own file then still works without it.
        if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0)
            return abandon(formatText("cannot keep the owner of %s: %s", path.c_str(), std::strerror(errno)));
        // Only the permission bits 07777 are copied; the file type bits are not mode bits.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return abandon(formatText("cannot keep the mode of %s: %s", path.c_str(), std::strerror(errno)));
    } else if (errno != ENOENT) {
        return abandon(formatText("cannot read the status of %s: %s", path.c_str(), std::strerror(errno)));
    } else {
        // A new file is readable by all, like the lists launchd reads, not mkstemp's 0600.
        if (::fchmod(fd, 0644) != 0) return abandon(std::strerror(errno));
    }

    // writeAll retries on EINTR and on short writes; a write of zero bytes counts as failure.
    if (!writeAll(fd, bytes)) return abandon(formatText("cannot write %s: %s", temp.c_str(), std::strerror(errno)));
    // The data reaches the disk before the rename, so after a crash the name holds the old list or
    // the whole new one.
    if (::fsync(fd) != 0) return abandon(formatText("cannot sync %s: %s", temp.c_str(), std::strerror(errno)));
    // The descriptor is already released even when close fails, so only the temp file is removed
    // here and abandon is not used.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return Failure{formatText("cannot close %s: %s", temp.c_str(), std::strerror(errno))};
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // errno is saved first because unlink may overwrite it before the message is built.
        const int e = errno;
        ::unlink(temp.c_str());
        return Failure{formatText("cannot replace %s: %s", path.c_str(), std::strerror(e))};
    }
    return {};
}

}  // namespace tarvelle
