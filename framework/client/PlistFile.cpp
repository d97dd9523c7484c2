#include "client/PlistFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "client/Diagnostics.h"

namespace tarvelle {

std::unique_ptr<PlistFile> PlistFile::parse(const std::vector<char>& bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    const bool binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
    std::unique_ptr<PList::Structure> top(
        binary ? PList::Structure::FromBin(bytes)
               : PList::Structure::FromXml(std::string(bytes.begin(), bytes.end())));
    if (!top || top->GetType() != PLIST_DICT) return nullptr;
    std::unique_ptr<PList::Dictionary> dict(static_cast<PList::Dictionary*>(top.release()));
    return std::unique_ptr<PlistFile>(new PlistFile(std::move(dict), binary ? Format::Binary : Format::Xml));
}

std::unique_ptr<PlistFile> PlistFile::read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
    return parse(bytes);
}

const PList::Node* PlistFile::find(const std::string& key) const {
    auto it = mDict->Find(key);
    return it == mDict->End() ? nullptr : it->second;
}

std::optional<std::string> PlistFile::string(const std::string& key) const {
    const PList::Node* node = find(key);
    if (!node || node->GetType() != PLIST_STRING) return std::nullopt;
    return static_cast<const PList::String*>(node)->GetValue();
}

std::optional<std::vector<std::string>> PlistFile::stringArray(const std::string& key) const {
    const PList::Node* node = find(key);
    if (!node || node->GetType() != PLIST_ARRAY) return std::nullopt;
    // The C++ binding's element access is not const; read through the C handle.
    plist_t array = node->GetPlist();
    std::vector<std::string> out;
    const uint32_t n = plist_array_get_size(array);
    for (uint32_t i = 0; i < n; ++i) {
        plist_t item = plist_array_get_item(array, i);
        if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char* text = nullptr;
        plist_get_string_val(item, &text);
        out.emplace_back(text ? text : "");
        std::free(text);
    }
    return out;
}

bool PlistFile::boolReading(const std::string& key) const { return boolReading(find(key)); }

bool PlistFile::boolReading(const PList::Node* node) {
    if (!node) return false;
    switch (node->GetType()) {
    case PLIST_BOOLEAN:
        return static_cast<const PList::Boolean*>(node)->GetValue();
    case PLIST_UINT:
        return static_cast<const PList::Integer*>(node)->GetValue() != 0;
    case PLIST_REAL:
        return static_cast<const PList::Real*>(node)->GetValue() != 0.0;
    case PLIST_STRING: {
        const std::string s = static_cast<const PList::String*>(node)->GetValue();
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

std::string PlistFile::describe(const PList::Node* node) {
    if (!node) return "(null)";
    switch (node->GetType()) {
    case PLIST_BOOLEAN:
        return static_cast<const PList::Boolean*>(node)->GetValue() ? "1" : "0";
    case PLIST_UINT:
        return std::to_string(static_cast<int64_t>(static_cast<const PList::Integer*>(node)->GetValue()));
    case PLIST_REAL:
        return formatText("%g", static_cast<const PList::Real*>(node)->GetValue());
    case PLIST_STRING:
        return static_cast<const PList::String*>(node)->GetValue();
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

void PlistFile::setBool(const std::string& key, bool value) { mDict->Set(key, PList::Boolean(value)); }

std::vector<char> PlistFile::serialize() const {
    if (mFormat == Format::Binary) return mDict->ToBin();
    const std::string xml = mDict->ToXml();
    return std::vector<char>(xml.begin(), xml.end());
}

namespace {

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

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

bool PlistFile::writeAtomically(const std::string& path, std::string* error) const {
    const std::vector<char> bytes = serialize();
    if (bytes.empty()) return fail(error, "the property list could not be serialised");

    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, formatText("cannot create a file beside %s: %s", path.c_str(), std::strerror(errno)));

    auto abandon = [&](const std::string& why) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(error, why);
    };

    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) {
        struct stat fresh {};
        if (::fstat(fd, &fresh) != 0) return abandon(std::strerror(errno));
        if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0)
            return abandon(formatText("cannot keep the owner of %s: %s", path.c_str(), std::strerror(errno)));
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return abandon(formatText("cannot keep the mode of %s: %s", path.c_str(), std::strerror(errno)));
    } else if (errno != ENOENT) {
        return abandon(formatText("cannot read the status of %s: %s", path.c_str(), std::strerror(errno)));
    } else {
        // A new file is readable by all, like the lists launchd reads, not mkstemp's 0600.
        if (::fchmod(fd, 0644) != 0) return abandon(std::strerror(errno));
    }

    if (!writeAll(fd, bytes)) return abandon(formatText("cannot write %s: %s", temp.c_str(), std::strerror(errno)));
    if (::fsync(fd) != 0) return abandon(formatText("cannot sync %s: %s", temp.c_str(), std::strerror(errno)));
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return fail(error, formatText("cannot close %s: %s", temp.c_str(), std::strerror(errno)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail(error, formatText("cannot replace %s: %s", path.c_str(), std::strerror(e)));
    }
    return true;
}

}  // namespace tarvelle
