#pragma once

#include <cstdint>
#include <string>

namespace tarvelle {

// The kernel peer's start stamp: the end of every rule listing carries it (arg4
// the peer's start time, arg5 a random word). Both 0: the peer gives none.
struct PeerStamp {
    std::uint32_t started = 0;
    std::uint32_t nonce = 0;
    bool known() const { return started != 0 || nonce != 0; }
    bool operator==(const PeerStamp&) const = default;
};

// A small file beside the rule file keeping the stamp of the peer whose rule
// list the rule file was last brought into step with. One line: the two words
// in decimal. The rule file's own format stays as it is.
class PeerStampFile {
public:
    enum class Status { Absent, Unreadable, Read };
    struct Read {
        Status status = Status::Absent;
        PeerStamp stamp;
    };

    explicit PeerStampFile(std::string path) : mPath(std::move(path)) {}
    const std::string& path() const { return mPath; }

    // Never follows a link and never waits on a FIFO; anything but a regular
    // file holding exactly one stamp is Unreadable.
    Read read() const;
    // Writes a temporary file beside it and renames it into place (the folder
    // is made when missing). False when it could not be written.
    bool write(const PeerStamp& stamp) const;
    // False only when a file that is there could not be removed.
    bool remove() const;

private:
    std::string mPath;
};

}  // namespace tarvelle
