#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "client/ByteBuffer.h"
#include "client/Transaction.h"

namespace tarvelle {

// Name every reader failure reason starts with.
inline constexpr const char* kReadLoopName = "-[Tarvelle readLoop]";
inline constexpr std::size_t kDefaultReadBufferLimit = 100000;

// On the wire a record is: u32 L (bytes after the tag), then its serialized form
// (u32 tag, L payload bytes). A message is its header record, any body records
// and a terminator of 8 zero bytes.

// Appends the whole wire form of one transaction: message record, body record
// unless none or the no-body flag is set, terminator. Answers false and leaves
// out unchanged when the transaction cannot be framed (no message, a body too
// short to be a record, or a record that would not fit the peer's read limit).
bool frameTransaction(const Transaction& trans, Data& out, std::size_t recordLimit = kDefaultReadBufferLimit);

// Writes all of data, resuming after short writes and EINTR, without SIGPIPE.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size);

// The reader's reassembly: bytes go in at the back, records are cut off the front.
// Runs without threads or a socket, so tests and the fuzzer feed it directly.
// Failures raise TarvelleException with the reader's exception names; after one
// the stream is broken and the reader must not be used further.
class FrameReader {
public:
    using Deliver = std::function<void(TransRef)>;

    explicit FrameReader(std::size_t limit = kDefaultReadBufferLimit);

    std::size_t held() const;
    // Bytes that may still be taken in before the limit.
    std::size_t room() const;
    std::size_t capacity() const;

    // Storage for n (at most room()) more bytes behind the held ones; commit()
    // then counts what was actually written there.
    std::uint8_t* prepare(std::size_t n);
    void commit(std::size_t n);
    // prepare + copy + commit of as much as fits; answers the bytes taken.
    std::size_t feed(ByteView bytes);

    // Cuts the first record off when it is whole: true when one was consumed
    // (delivering at most one transaction), false when more bytes are needed.
    bool next(const Deliver& deliver);

    // The client drops a bodiless message whose act1 has no kind; the kernel
    // peer needs those too (DNS handler registrations), as plain Transactions.
    void setKeepUnknownBodiless(bool keep) { mKeepUnknownBodiless = keep; }

private:
    struct Free {
        void operator()(string_buf* b) const { string_free(b); }
    };
    std::unique_ptr<string_buf, Free> mBuf;
    std::size_t mLimit;
    MesgRef mCurrent;  // the message the following body records belong to
    bool mBodyDelivered = false;
    bool mKeepUnknownBodiless = false;
};

}  // namespace tarvelle
