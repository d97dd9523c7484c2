#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/Result.h"
#include "records/TarvelleRule.h"

namespace tarvelle {

// What reading the rule file found.
struct RuleFileRead {
    enum class Status {
        Absent,      // no file
        Unreadable,  // it exists but cannot be opened or read
        NotRegular,  // a FIFO, folder, device or link: nothing to read or keep
        TooLarge,    // over kMaxSize bytes: not read at all
        TooShort,    // shorter than the 8-byte header
        BadMagic,    // not a rule file
        Read,        // header fine; rules holds what could be read
    };
    Status status = Status::Absent;
    std::uint32_t magic = 0;
    std::uint32_t version = 0;
    std::vector<RuleRef> rules;
    // What is wrong when the file could not be read (Unreadable, NotRegular).
    std::string problem;
    // Every byte was read as a rule record of a known version. When false an
    // existing file holds something the reader left behind, and a save must
    // copy it away before replacing it.
    bool whole = false;
};

// The rule file: magic 0xCAFEBABE, the version word, then rule records back to
// back in list order, each record's position its 1-based place in the file.
class RuleFile {
public:
    static constexpr std::uint32_t kMagic = 0xCAFEBABE;
    static constexpr std::uint32_t kVersion = TarvelleRule::kCurrentVersion;
    // Room for well over 100,000 typical rules (about 400 bytes each); the
    // reader and the writer keep the same bound. Files of the old bound of
    // 1,000,000 bytes are read as before.
    static constexpr std::uint64_t kMaxSize = 64 * 1024 * 1024;
    static constexpr const char* kFileName = "tarvelle.vtrule";

    enum class SaveResult { Saved, Refused, Failed };

    explicit RuleFile(std::string dir);

    const std::string& dir() const { return mDir; }
    const std::string& path() const { return mPath; }

    RuleFileRead read() const;
    // The same from the file's bytes.
    static RuleFileRead parse(const Data& bytes);

    // Copies the file byte for byte to "backup-%d-tarvelle.vtrule" beside it
    // (a fresh random() number; a new one when the name is taken). The backup's
    // path, or none when no whole copy could be made (nothing is left behind)
    // or the file is not a regular file.
    std::optional<std::string> backup() const;

    // saveRules: -- gives each rule its position (index + 1) and, where it has
    // none, a random() rule id, then writes a temporary file beside the rule
    // file, flushes it and renames it over the rule file. Refused (nothing
    // written) when the reader would not take the result back: over kMaxSize
    // bytes, or an application entry with more than 99 paths. On any failure
    // the old file stays untouched, no temporary file is left and why (when
    // given) says what went wrong, in words for the user.
    SaveResult save(std::vector<RuleRef>& rules, std::string* why = nullptr) const;

    // The file's bytes for these rules (header included), or what is wrong
    // when they could not be read back.
    static Result<Data> encode(std::vector<RuleRef>& rules);

    // Removes leftover temporary files of earlier saves ("<digits>-tarvelle.vtrule").
    void removeStaleTemporaries() const;

private:
    std::string mDir;
    std::string mPath;
};

}  // namespace tarvelle
