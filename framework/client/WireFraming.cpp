/*
 * Frames transactions for a stream socket and takes them apart again on receipt. On the wire, each
 * record is a 4-byte big-endian length, a 4-byte tag and a payload of that length.
 * frameTransaction appends a message record, an optional body record and an all-zero 8-byte
 * terminator. FrameReader collects incoming bytes in a string_buf capped at its limit, filled by
 * feed or by prepare then commit. next removes one unit per call: a message becomes mCurrent, a
 * body is delivered at once with it, and the terminator ends the transaction. Callers keep calling
 * next until it returns false.
 */
#include "client/WireFraming.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/Diagnostics.h"
#include "client/TarvelleException.h"

namespace tarvelle {

namespace {

// The header is the length word followed by the tag; eight zero bytes form the terminator.
constexpr std::size_t kHeaderSize = 8;

// Most significant byte first, the order getU32 reads back.
void putU32(Data& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t getU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// A record's serialized form behind its length word. A form of 4 bytes or fewer
// would give a length word of 0 (read as a terminator) or wrap below zero.
bool appendRecord(Data& out, const Data& form, std::size_t limit, const char* what) {
    if (form.size() <= 4) {
        diag("Tarvelle::sendLoop", "%s of %zu bytes is not a record, transaction not sent", what, form.size());
        return false;
    }
    // The record takes the form plus its 4-byte length word, matching the reader's total of 8 +
    // len. With a limit of 1024, a 1021-byte form needs 1025 and is refused.
    if (form.size() + 4 > limit) {
        diag("Tarvelle::sendLoop", "%s of %zu bytes exceeds the record limit of %zu, transaction not sent", what,
             form.size(), limit);
        return false;
    }
    // The form starts with its tag, so the length counts only what follows: a 20-byte form gets
    // 16.
    putU32(out, static_cast<std::uint32_t>(form.size() - 4));
    out.insert(out.end(), form.begin(), form.end());
    return true;
}

}  // namespace

bool frameTransaction(const Transaction& trans, Data& out, std::size_t recordLimit) {
    if (!trans.mesg()) {
        diag("Tarvelle::sendLoop", "transaction without message, not sent");
        return false;
    }
    // On failure, out is cut back to this mark, so a refused body also removes the message already
    // appended.
    const std::size_t mark = out.size();
    bool ok = appendRecord(out, trans.mesg()->serialize(), recordLimit, "message");
    if (ok && !trans.getNoBody()) {
        // When serializeBody yields nothing, no body record is written and the frame still
        // succeeds.
        if (std::optional<Data> body = trans.serializeBody()) ok = appendRecord(out, *body, recordLimit, "body");
    }
    if (!ok) {
        out.resize(mark);
        return false;
    }
    out.insert(out.end(), kHeaderSize, 0);
    return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    if (fd < 0) return false;
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. Short sends loop
        // until every byte is out.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

FrameReader::FrameReader(std::size_t limit) : mBuf(string_alloc()), mLimit(limit) {
    if (!mBuf) throw std::bad_alloc();
    // The buffer's sizes are 32-bit; the limit must leave room for growth.
    if (mLimit > INT32_MAX / 4) mLimit = INT32_MAX / 4;
}

std::size_t FrameReader::held() const { return static_cast<std::size_t>(string_length(mBuf.get())); }

// At the limit this is 0, and feed and prepare then take nothing until next consumes records.
std::size_t FrameReader::room() const { return mLimit > held() ? mLimit - held() : 0; }

std::size_t FrameReader::capacity() const { return static_cast<std::size_t>(mBuf->capacity); }

// n is clamped to room, so the caller may write and commit no more than min(n, room()) bytes at
// the returned pointer.
std::uint8_t* FrameReader::prepare(std::size_t n) {
    if (n > room()) n = room();
    string_buf* b = mBuf.get();
    const auto want = static_cast<std::int32_t>(n);
    // The free space is computed in 64 bits, so start plus length cannot overflow the comparison.
    if (static_cast<std::int64_t>(b->capacity) - b->start - b->length < want) {
        // Move the partial record to the front first, so the storage only has to
        // hold what is held plus what comes: it stays near the limit for good.
        __string_shift(b);
        if (!string_grow(b, b->length + want))
            throw StringGrowException(formatText("%s.. string_grow failed", kReadLoopName));
    }
    return b->bytes + b->start + b->length;
}

void FrameReader::commit(std::size_t n) {
    if (n == 0) return;
    // A negative result from setting the new length is treated as having written past the storage.
    if (__string_set_leng(mBuf.get(), string_length(mBuf.get()) + static_cast<std::int32_t>(n)) < 0)
        throw StringGrowException(formatText("%s.. received past the buffer", kReadLoopName));
}

std::size_t FrameReader::feed(ByteView bytes) {
    // With 100 bytes of room and 300 offered, 100 are taken; the caller keeps the rest and feeds
    // it after next frees space.
    const std::size_t n = std::min(bytes.size(), room());
    if (n == 0) return 0;
    std::memcpy(prepare(n), bytes.data(), n);
    commit(n);
    return n;
}

bool FrameReader::next(const Deliver& deliver) {
    string_buf* b = mBuf.get();
    const std::size_t have = held();
    // Fewer than 8 bytes leaves the buffer untouched until more arrive.
    if (have < kHeaderSize) return false;
    const std::uint8_t* p = string_get_bytes(b);
    const std::uint32_t len = getU32(p);
    const std::uint32_t tag = getU32(p + 4);

    // If the buffer drops fewer bytes than asked, this throws rather than letting the stream lose
    // its alignment.
    auto skip = [b](std::uint32_t n) {
        const std::int32_t r = string_skip(b, static_cast<std::int32_t>(n));
        if (r != static_cast<std::int32_t>(n)) {
            if (n == kHeaderSize)
                throw StringSkipException(formatText("%s.. string_skip said %d instead of 8", kReadLoopName, r));
            throw StringSkipException(formatText("%s.. string_skip said %d instead of %lu", kReadLoopName, r,
                                                 static_cast<unsigned long>(n)));
        }
    };

    // The state is cleared before delivery. A message whose body already went out is not delivered
    // again. A known act1 with a factory gets a transaction with a null body. An unknown act1 is
    // kept only when mKeepUnknownBodiless is set, and a terminator with no current message
    // delivers nothing.
    if (len == 0 || tag == 0) {
        skip(kHeaderSize);
        MesgRef mesg = std::move(mCurrent);
        const bool bodyDelivered = mBodyDelivered;
        mCurrent.reset();
        mBodyDelivered = false;
        if (!bodyDelivered && mesg) {
            const BodyKind* kind = bodyKindForAct1(mesg->act1());
            if (kind && kind->makeTrans)
                deliver(kind->makeTrans(std::move(mesg), nullptr));
            else if (mKeepUnknownBodiless)
                deliver(std::make_shared<Transaction>(std::move(mesg)));
        }
        return true;
    }

    // In 64 bits: a length word near 2^32 must not wrap into something small.
    const std::uint64_t total = kHeaderSize + static_cast<std::uint64_t>(len);
    // With the limit capped at INT32_MAX/4, a length word of 0xFFFFFFFC gives 2^32+4 and throws
    // instead of wrapping to 4.
    if (total > mLimit)
        throw RecordSizeException(formatText("%s.. record of %llu bytes exceeds the limit of %zu", kReadLoopName,
                                             static_cast<unsigned long long>(total), mLimit));
    // A partial record consumes nothing, so the next call starts again from the same header.
    if (total > have) return false;

    skip(kHeaderSize);
    // The view points into the buffer and stays valid only until the skip below.
    const ByteView payload(string_get_bytes(b), len);
    // Deserialization must use exactly len bytes; fewer or more means the record and its length
    // disagree.
    auto checkUsed = [len](std::int32_t used, const char* exceptionName) {
        if (used < 0 || static_cast<std::uint32_t>(used) != len)
            throw DeserializeException(exceptionName, formatText("%s.. used %d bytes instead of %lu", kReadLoopName,
                                                                 used, static_cast<unsigned long>(len)));
    };

    // A new message record replaces any current message.
    if (tag == TarvelleMesg::kTag) {
        // Built from an empty map: a received header must not take a transaction id.
        auto mesg = std::make_shared<TarvelleMesg>(ValueMap{});
        checkUsed(mesg->deserialize(payload, 0), "TarvelleMesgDeserializeException");
        mCurrent = std::move(mesg);
    } else if (const BodyKind* kind = bodyKindForTag(tag); kind && kind->makeRecord && kind->makeTrans) {
        CodableRef record = kind->makeRecord();
        checkUsed(record->deserialize(payload, 0), kind->deserializeException);
        // A body before any header still gets a message: an empty one, id 0.
        MesgRef mesg = mCurrent ? mCurrent : std::make_shared<TarvelleMesg>(ValueMap{});
        deliver(kind->makeTrans(std::move(mesg), std::move(record)));
        // This stops the terminator from delivering the same message again without its body.
        mBodyDelivered = true;
    }
    // The payload is dropped only after it has been deserialized, since the view points into the
    // buffer.
    skip(len);
    return true;
}

}  // namespace tarvelle
