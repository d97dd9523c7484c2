/*
 * Reads and writes the rule file in one folder. read() opens only a regular file without following
 * links, caps its size at kMaxSize, and parse() checks a big-endian magic and version before
 * decoding tagged rule records with that version's reader. save() encodes the rules, numbering
 * their positions and giving zero ids a random id, then writes a freshly created temporary in the
 * same folder, flushes it and renames it over the file. A reader thus sees either the old file or
 * the new one whole. backup() copies the current file to a new name, and removeStaleTemporaries()
 * deletes leftover save temporaries.
 */
#include "daemon/RuleFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/Diagnostics.h"
#include "client/RegularFile.h"
#include "client/Utilities.h"

namespace tarvelle {

namespace {

// Makes an unused name from the pattern (one "%d" for a random() number) and
// creates it exclusively, never following a link. -1 when that fails.
int createFresh(const std::string& dir, const char* pattern, std::string& path) {
    // Tries up to 100 random names, retrying only on EEXIST. Any other error returns -1 with errno
    // set, and after 100 collisions errno is EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = dir + "/" + formatText(pattern, static_cast<int>(::random()));
        // O_EXCL with O_NOFOLLOW means an existing file or link at the name is never opened; the
        // new file is readable only by its owner.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// Loops over short writes and retries EINTR. A zero-byte write becomes EIO, so callers that report
// errno have a meaningful value.
bool writeFully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(fd, data, size);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return true;
}

// Flushing the folder makes a created or renamed entry durable.
bool syncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Temporary files of a save: decimal digits, '-', the file name.
bool isTemporaryName(const char* name) {
    const char* p = name;
    while (*p >= '0' && *p <= '9') ++p;
    return p != name && *p == '-' && std::strcmp(p + 1, RuleFile::kFileName) == 0;
}

// Reads a big-endian 32-bit word at offs, for example bytes 00 00 01 02 give 258. Callers ensure
// offs+4 <= size.
std::uint32_t word(const Data& d, std::size_t offs) {
    return (std::uint32_t{d[offs]} << 24) | (std::uint32_t{d[offs + 1]} << 16) | (std::uint32_t{d[offs + 2]} << 8) |
           std::uint32_t{d[offs + 3]};
}

}  // namespace

RuleFile::RuleFile(std::string dir) : mDir(std::move(dir)), mPath(mDir + "/" + kFileName) {}

RuleFileRead RuleFile::read() const {
    RuleFileRead r;
    // Never blocks on a FIFO and never reads through a link: the save
    // replaces whatever is at the path.
    const int fd = openRegularFile(mPath, Links::Refuse, &r.problem);
    if (fd < 0) {
        // A missing file is a normal state, so no problem text is kept.
        if (errno == ENOENT) {
            r.status = RuleFileRead::Status::Absent;
            r.problem.clear();
        } else {
            // EINVAL or ELOOP from the open are classed as NotRegular, and any other error as
            // Unreadable.
            r.status = errno == EINVAL || errno == ELOOP ? RuleFileRead::Status::NotRegular
                                                         : RuleFileRead::Status::Unreadable;
        }
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.problem = formatText("cannot read the status of %s: %s", mPath.c_str(), std::strerror(errno));
        ::close(fd);
        r.status = RuleFileRead::Status::Unreadable;
        return r;
    }
    // The stat size is checked before reading, so an oversized file costs no allocation.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxSize) {
        ::close(fd);
        r.status = RuleFileRead::Status::TooLarge;
        return r;
    }
    // Room for the file as it is, growing to at most one byte past the
    // limit, whatever the file grew to since.
    Data bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (bytes.size() > kMaxSize) break;
            bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() * 2, kMaxSize + 1)));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.problem = formatText("cannot read %s: %s", mPath.c_str(), std::strerror(errno));
            ::close(fd);
            r.status = RuleFileRead::Status::Unreadable;
            return r;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Trims to the bytes actually read; parse judges the contents.
    bytes.resize(got);
    return parse(bytes);
}

RuleFileRead RuleFile::parse(const Data& bytes) {
    RuleFileRead r;
    const std::size_t got = bytes.size();
    // This is reached when the file grew past the limit during the read.
    if (got > kMaxSize) {
        r.status = RuleFileRead::Status::TooLarge;
        return r;
    }
    // The first 8 bytes hold the magic and the version.
    if (got < 8) {
        r.status = RuleFileRead::Status::TooShort;
        return r;
    }
    r.magic = word(bytes, 0);
    if (r.magic != kMagic) {
        r.status = RuleFileRead::Status::BadMagic;
        return r;
    }
    r.status = RuleFileRead::Status::Read;
    r.version = word(bytes, 4);
    // An unknown version gives a null reader: the status is Read, with no rules and whole false.
    const TarvelleRule::Reader reader = TarvelleRule::readerForVersion(r.version);
    std::size_t offs = 8;
    // Each record is a 4-byte tag followed by a body whose length the reader returns. The loop
    // stops at a non-rule tag, a malformed body, or fewer than 4 bytes left.
    while (reader && got - offs >= 4) {
        if (word(bytes, offs) != RecordTag::kRule) break;
        auto rule = std::make_shared<TarvelleRule>();
        const std::int32_t n = ((*rule).*reader)(bytes, static_cast<std::int32_t>(offs + 4));
        if (n == kMalformed) break;
        offs += 4 + static_cast<std::size_t>(n);
        r.rules.push_back(std::move(rule));
    }
    // whole is true only when the records used every byte. Trailing bytes, an unknown tag or a
    // malformed record make it false, while the rules read before stay in r.rules.
    r.whole = reader && offs == got;
    return r;
}

std::optional<std::string> RuleFile::backup() const {
    std::string why;
    const int in = openRegularFile(mPath, Links::Refuse, &why);
    if (in < 0) {
        diag("RuleFile::backup", "%s", why.c_str());
        return std::nullopt;
    }
    std::string path;
    // A fresh exclusive name, so an earlier backup is never overwritten.
    const int out = createFresh(mDir, "backup-%d-tarvelle.vtrule", path);
    if (out < 0) {
        diag("RuleFile::backup", "cannot create a backup in %s, %d", mDir.c_str(), errno);
        ::close(in);
        return std::nullopt;
    }
    bool ok = true;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error or end of file ends the copy; only end of file counts as success.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!writeFully(out, buf, static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    // errno is saved before fsync and close can change it.
    const int err = errno;
    ok = ok && ::fsync(out) == 0;
    // close runs even after a failure, so the descriptor is always released.
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok) {
        diag("RuleFile::backup", "copy of %s to %s failed, %d", mPath.c_str(), path.c_str(), err);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    // The flush result is ignored, since the copy is already complete.
    syncDir(mDir);
    return path;
}

Result<Data> RuleFile::encode(std::vector<RuleRef>& rules) {
    // Paths are checked before any rule is changed, so a refusal leaves the caller's rules
    // untouched.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const List* appls = rules[i]->application();
        if (!appls) continue;
        for (const ListItem& item : *appls) {
            const auto* rec = std::get_if<CodableRef>(&item);
            auto appl = rec ? std::dynamic_pointer_cast<TarvelleAppl>(*rec) : nullptr;
            if (appl && appl->appls() && appl->appls()->size() > TarvelleAppl::kMaxPaths)
                return Failure{formatText("rule %zu has an application entry of %zu paths (at most %u)", i + 1,
                                          appl->appls()->size(), static_cast<unsigned>(TarvelleAppl::kMaxPaths))};
        }
    }
    Data out;
    out.reserve(8 + rules.size() * 256);
    TarvelleObject::hton32(out, kMagic);
    TarvelleObject::hton32(out, kVersion);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        TarvelleRule& rule = *rules[i];
        // Positions are 1-based in vector order and written into the caller's rules.
        rule.setPosition(static_cast<std::uint32_t>(i + 1));
        if (rule.ruleId().value_or(0) == 0) rule.setRuleId(static_cast<std::uint32_t>(::random()));
        rule.ensureIdentity();
        rule.encode(out);
        // Encoding stops once the limit is passed, and the size check below then refuses.
        if (out.size() > kMaxSize) break;
    }
    if (out.size() > kMaxSize)
        return Failure{
            formatText("%zu rules need more than %llu bytes", rules.size(), static_cast<unsigned long long>(kMaxSize))};
    return out;
}

RuleFile::SaveResult RuleFile::save(std::vector<RuleRef>& rules, std::string* why) const {
    auto failed = [why](std::string text) {
        if (why) *why = std::move(text);
    };
    // Encoding happens before any disk work, so a refusal leaves both the folder and the old file
    // as they were.
    const Result<Data> bytes = encode(rules);
    if (!bytes) {
        diag("RuleFile::save", "not saved, the old rule file stays: %s", bytes.error().c_str());
        failed(bytes.error());
        return SaveResult::Refused;
    }
    // Creating the folder can fail because it already exists by then; the stat below then accepts
    // an existing folder.
    if (!Utilities::directoryExists(mDir) && !Utilities::createDirectory(mDir)) {
        struct stat st {};
        const int err = errno;
        if (::stat(mDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            diag("RuleFile::save", "cannot create %s, %d", mDir.c_str(), err);
            failed(formatText("the rule folder cannot be made: %s", std::strerror(err)));
            return SaveResult::Failed;
        }
    }
    std::string temp;
    const int fd = createFresh(mDir, "%d-tarvelle.vtrule", temp);
    if (fd < 0) {
        const int err = errno;
        diag("RuleFile::save", "cannot create a temporary file in %s, %d", mDir.c_str(), err);
        failed(formatText("no file can be made in the rule folder: %s", std::strerror(err)));
        return SaveResult::Failed;
    }
    // step names the failing stage for both messages.
    const char* step = "write";
    bool ok = writeFully(fd, bytes->data(), bytes->size());
    if (ok) {
        step = "fsync";
        ok = ::fsync(fd) == 0;
    }
    int err = errno;
    // A close failure counts only if everything before it succeeded, so the first failure is the
    // one reported.
    if (::close(fd) != 0 && ok) {
        err = errno;
        step = "close";
        ok = false;
    }
    // Until this rename, the old file is untouched; the rename replaces it in one step.
    if (ok && ::rename(temp.c_str(), mPath.c_str()) != 0) {
        err = errno;
        step = "rename";
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        diag("RuleFile::save", "%s of %s failed, %d; the old rule file stays", step, temp.c_str(), err);
        failed(formatText("the rule file could not be written (%s): %s", step, std::strerror(err)));
        return SaveResult::Failed;
    }
    // The rename is done; a failed folder flush only weakens it against a crash.
    if (!syncDir(mDir)) diag("RuleFile::save", "fsync of %s failed, %d", mDir.c_str(), errno);
    return SaveResult::Saved;
}

void RuleFile::removeStaleTemporaries() const {
    DIR* d = ::opendir(mDir.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (!isTemporaryName(e->d_name)) continue;
        const std::string path = mDir + "/" + e->d_name;
        struct stat st {};
        // lstat ensures only regular files are removed, never through a link.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            diag("RuleFile::removeStaleTemporaries", "removed %s", path.c_str());
    }
    ::closedir(d);
}

}  // namespace tarvelle
