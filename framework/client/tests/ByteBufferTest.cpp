/*
 * Exercises the C string_buf byte buffer, whose content is length bytes beginning at index start
 * inside capacity bytes of storage, with a NUL kept after the content. The helpers build buffers
 * behind an already consumed prefix, so every function must honour start. They also snapshot every
 * field, which shows that a failed call changed nothing. The tests cover growth arithmetic,
 * consuming from the front, copies and searches relative to start, appends and replacements,
 * argument errors, receiving directly into storage, int32 size limits, and sources that point into
 * the buffer's own storage.
 */
#include "client/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Deleter that lets unique_ptr release each test's buffers through string_free, even when an
// ASSERT returns early.
struct Free {
    void operator()(string_buf* b) const { string_free(b); }
};
using Buf = std::unique_ptr<string_buf, Free>;

// A buffer holding `content` behind an already consumed `consumed` prefix, so
// index arithmetic that forgets `start` reads the wrong bytes.
Buf make(std::string_view content, std::string_view consumed = {}) {
    // Prefix and content go in with one append, and the prefix is then skipped. Capacity therefore
    // follows the first-growth rule for the total plus its NUL: make("hello") needs 6 bytes and
    // gets max(16, 12) = 16.
    Buf b(string_alloc());
    const std::string all = std::string(consumed) + std::string(content);
    if (!all.empty()) {
        EXPECT_EQ(string_append(b.get(), all.data(), static_cast<int32_t>(all.size())),
                  static_cast<int32_t>(all.size()));
    }
    if (!consumed.empty()) {
        EXPECT_EQ(string_skip(b.get(), static_cast<int32_t>(consumed.size())),
                  static_cast<int32_t>(consumed.size()));
    }
    return b;
}

// Reads exactly length bytes from the content start, because the content may contain NULs; a
// buffer with no storage reads as empty.
std::string text(string_buf* b) {
    const unsigned char* p = string_get_bytes(b);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(b->length))
                        : std::string();
}

// Everything observable about a buffer, to prove a failed call left it alone.
struct Snapshot {
    int32_t length;
    int32_t capacity;
    int32_t start;
    const unsigned char* bytes;
    std::string content;
    bool operator==(const Snapshot&) const = default;
};

// The storage pointer is part of the snapshot, so a reallocation that keeps the same content still
// counts as a change.
Snapshot snap(string_buf* b) { return {b->length, b->capacity, b->start, b->bytes, text(b)}; }

std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    return os << "{length " << s.length << ", capacity " << s.capacity << ", start " << s.start
              << ", \"" << s.content << "\"}";
}

std::string readAll(FILE* f) {
    // After string_write the stream position sits at the end, so it is rewound before reading
    // back.
    rewind(f);
    std::string out;
    char chunk[64];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.append(chunk, n);
    }
    return out;
}

// One call and the result it must give, for the table-driven tests.
struct Case {
    const char* what;
    // Each call is wrapped in a lambda, so one table can hold calls with different signatures and
    // still name the failing case.
    std::function<int32_t()> call;
    int32_t expect;
};

// ---------------------------------------------------------------- growth

TEST(ByteBufferGrowthTest, NewBufferIsAllZeros) {
    Buf b(string_alloc());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->capacity, 0);
    EXPECT_EQ(b->start, 0);
    EXPECT_EQ(b->bytes, nullptr);
    EXPECT_EQ(string_length(b.get()), 0);
    EXPECT_EQ(string_get_bytes(b.get()), nullptr);
}

// Worked values: 8 gives max(18, 16) = 18 and 100 gives max(110, 200) = 200. A request of 0
// reports success yet allocates nothing and leaves bytes null.
TEST(ByteBufferGrowthTest, FirstGrowthAllocatesZeroedStorage) {
    struct {
        int32_t request;
        int32_t capacity;  // max(n + 10, 2n)
    } const cases[] = {{8, 18}, {10, 20}, {100, 200}, {1, 11}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        Buf b(string_alloc());
        EXPECT_EQ(__string_grow(b.get(), c.request), 1);
        EXPECT_EQ(b->capacity, c.capacity);
        EXPECT_EQ(b->length, 0);
        EXPECT_EQ(b->start, 0);
        if (c.capacity == 0) {
            EXPECT_EQ(b->bytes, nullptr);
            continue;
        }
        ASSERT_NE(b->bytes, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b->bytes), static_cast<size_t>(c.capacity)),
                  std::string(static_cast<size_t>(c.capacity), '\0'));
    }
}

TEST(ByteBufferGrowthTest, RegrowKeepsContentAndLargeEnoughIsANoOp) {
    Buf b = make("hello");
    // Five bytes plus the NUL asked for max(16, 12) = 16.
    ASSERT_EQ(b->capacity, 16);
    const unsigned char* before = b->bytes;
    // A request no larger than capacity keeps the same storage pointer.
    EXPECT_EQ(__string_grow(b.get(), 16), 1);
    EXPECT_EQ(b->bytes, before);
    EXPECT_EQ(b->capacity, 16);

    // 17 grows to max(27, 34) = 34. The byte after the old content still reads as the NUL, so the
    // regrowth carried it over.
    EXPECT_EQ(__string_grow(b.get(), 17), 1);
    EXPECT_EQ(b->capacity, 34);
    EXPECT_EQ(text(b.get()), "hello");
    EXPECT_EQ(b->bytes[5], '\0');
}

TEST(ByteBufferGrowthTest, StringGrowMakesRoomAfterStart) {
    // 21 bytes plus the NUL give max(32, 44) = 44, and skipping 20 leaves only 24 bytes after
    // start.
    Buf b = make("x", std::string(20, '-'));
    ASSERT_EQ(b->start, 20);
    ASSERT_EQ(b->capacity, 44);
    // 44 already covers 30 bytes in total but not 30 bytes after start.
    EXPECT_EQ(string_grow(b.get(), 30), 1);
    // string_grow counts its request from start, so it must grow here even though the total
    // capacity of 44 already exceeds 30.
    EXPECT_GE(b->capacity - b->start, 30);
    EXPECT_EQ(text(b.get()), "x");
}

TEST(ByteBufferGrowthTest, InconsistentRecordIsReportedAndNotAllocated) {
    // The record claims capacity 5 but has no storage. __string_grow refuses it, prints its error
    // line and leaves both fields as they were.
    string_buf bad{0, 5, 0, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(__string_grow(&bad, 8), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "__string_grow().. serious error [1001]\n");
    EXPECT_EQ(bad.bytes, nullptr);
    EXPECT_EQ(bad.capacity, 5);
}

TEST(ByteBufferGrowthTest, AppendsGrowGeometrically) {
    Buf b(string_alloc());
    std::string expect;
    int reallocations = 0;
    // Single-byte appends start from an empty buffer. Counting capacity changes tells geometric
    // growth from a fixed step, and the last checks confirm that all 10000 bytes are intact and
    // followed by a NUL.
    for (int i = 0; i < 10000; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        const int32_t cap = b->capacity;
        ASSERT_EQ(string_append(b.get(), &c, 1), 1);
        expect += c;
        reallocations += b->capacity != cap ? 1 : 0;
    }
    EXPECT_EQ(text(b.get()), expect);
    EXPECT_EQ(b->bytes[b->length], '\0');
    // Doubling needs about log2(10000) ~ 14 steps; a fixed increment needs hundreds.
    EXPECT_LE(reallocations, 16);
}

// ---------------------------------------------------------------- consuming

TEST(ByteBufferConsumeTest, SkipPointsIntoStorageWithoutMovingBytes) {
    Buf b = make("abcdef");
    const unsigned char* storage = b->bytes;
    // Skipping only advances start. The storage pointer stays put, so string_get_bytes returns
    // storage + 2, and a skip of 0 returns 0 and moves nothing.
    EXPECT_EQ(string_skip(b.get(), 2), 2);
    EXPECT_EQ(b->bytes, storage);
    EXPECT_EQ(b->start, 2);
    EXPECT_EQ(string_get_bytes(b.get()), storage + 2);
    EXPECT_EQ(string_length(b.get()), 4);
    EXPECT_EQ(text(b.get()), "cdef");
    EXPECT_EQ(string_skip(b.get(), 0), 0);
    EXPECT_EQ(b->start, 2);
}

TEST(ByteBufferConsumeTest, SkippingExactlyTheRestResetsStart) {
    Buf b = make("cdef", "ab");
    const Snapshot before = snap(b.get());
    // Only 4 bytes remain, so a skip of 5 is refused with -1 and the snapshot proves nothing
    // moved. Skipping exactly 4 empties the buffer and puts start back at 0.
    EXPECT_EQ(string_skip(b.get(), 5), -1);
    EXPECT_EQ(snap(b.get()), before);

    EXPECT_EQ(string_skip(b.get(), 4), 4);
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->start, 0);

    const Snapshot empty = snap(b.get());
    EXPECT_EQ(string_skip(b.get(), 1), -1);
    EXPECT_EQ(snap(b.get()), empty);
}

TEST(ByteBufferConsumeTest, ReadCopiesAndConsumesFromTheFront) {
    Buf b = make("abcdef", "xx");
    char dst[8];
    memset(dst, '#', sizeof dst);
    // The third argument is the offset into dst: 3 bytes land at dst[1..3] with '#' on either
    // side, and they are consumed from the buffer.
    EXPECT_EQ(string_read(b.get(), dst, 1, 3), 3);
    EXPECT_EQ(std::string(dst, sizeof dst), "#abc####");
    EXPECT_EQ(text(b.get()), "def");

    // Asking for more than is there reads what there is and empties the buffer.
    EXPECT_EQ(string_read(b.get(), dst, 0, 10), 3);
    EXPECT_EQ(std::string(dst, 3), "def");
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->start, 0);
    // Emptying the buffer through a read also resets start and writes the NUL at the front of
    // storage.
    EXPECT_EQ(b->bytes[0], '\0');
    EXPECT_EQ(string_read(b.get(), dst, 0, 1), 0);
}

TEST(ByteBufferConsumeTest, ReadMovesTheRestToTheFrontOncePastHalfCapacity) {
    Buf b(string_alloc());
    // A request of 20 gives max(30, 40) = 40. The 26 letters are measured with strlen because n is
    // -2.
    ASSERT_EQ(__string_grow(b.get(), 20), 1);
    ASSERT_EQ(b->capacity, 40);
    ASSERT_EQ(string_append(b.get(), "abcdefghijklmnopqrstuvwxyz", -2), 26);
    char dst[32];

    // start == capacity / 2 has not passed half: bytes stay put.
    ASSERT_EQ(string_read(b.get(), dst, 0, 20), 20);
    // After 20 bytes, start equals 40 / 2 exactly, which is not past half, so the remaining bytes
    // have not moved yet.
    EXPECT_EQ(b->start, 20);
    EXPECT_EQ(string_get_bytes(b.get()), b->bytes + 20);

    // One more byte puts start at 21, past half of 40. The five remaining letters move to the
    // front, start returns to 0 and capacity is unchanged.
    ASSERT_EQ(string_read(b.get(), dst, 0, 1), 1);
    EXPECT_EQ(b->start, 0);
    EXPECT_EQ(b->capacity, 40);
    EXPECT_EQ(text(b.get()), "vwxyz");
    EXPECT_STREQ(reinterpret_cast<const char*>(b->bytes), "vwxyz");
}

TEST(ByteBufferConsumeTest, ShiftMovesContentToTheFront) {
    Buf b = make("def", "abc");
    // Shifting moves the content to index 0 and rewrites the NUL after it, as the string check on
    // raw storage shows.
    __string_shift(b.get());
    EXPECT_EQ(b->start, 0);
    EXPECT_EQ(text(b.get()), "def");
    EXPECT_STREQ(reinterpret_cast<const char*>(b->bytes), "def");
}

TEST(ByteBufferConsumeTest, ClearKeepsStorage) {
    Buf b = make("def", "abc");
    const Snapshot before = snap(b.get());
    // Clear drops the content and start but keeps the allocation, leaving a NUL at the front.
    string_clear(b.get());
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->start, 0);
    EXPECT_EQ(b->bytes, before.bytes);
    EXPECT_EQ(b->capacity, before.capacity);
    EXPECT_EQ(b->bytes[0], '\0');
}

// ---------------------------------------------------------------- copy and write

struct RangeCase {
    int32_t index;
    int32_t n;
    const char* expect;
};
// Index counts from start, and n of -1 means to the end. An index at or past the end, or n of 0,
// yields nothing. A too-large n is cut at the end, so {4, 10} over "abcdef" gives "ef".
constexpr RangeCase kRanges[] = {
    {0, -1, "abcdef"}, {2, -1, "cdef"}, {5, -1, "f"}, {6, -1, ""}, {9, -1, ""},
    {0, 3, "abc"},     {4, 10, "ef"},   {1, 0, ""},   {6, 3, ""},
};

TEST(ByteBufferCopyWriteTest, CopyStaysWithinTheContent) {
    Buf b = make("abcdef", "XYZ");
    for (const auto& c : kRanges) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " n " << c.n);
        char dst[16];
        memset(dst, '#', sizeof dst);
        const auto want = static_cast<int32_t>(strlen(c.expect));
        // Bytes go to dst + 2. The two leading '#' and the one after the copied range prove
        // nothing was written outside it, and the consumed "XYZ" never appears.
        ASSERT_EQ(string_copy(b.get(), dst, c.index, 2, c.n), want);
        EXPECT_EQ(std::string(dst, 2), "##");
        EXPECT_EQ(std::string(dst + 2, static_cast<size_t>(want)), c.expect);
        EXPECT_EQ(dst[2 + want], '#');
        EXPECT_EQ(text(b.get()), "abcdef");  // nothing consumed
    }
}

TEST(ByteBufferCopyWriteTest, WriteStaysWithinTheContent) {
    Buf b = make("abcdef", "XYZ");
    for (const auto& c : kRanges) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " n " << c.n);
        // Each case gets a fresh temporary file, so readAll sees only what that call wrote.
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(string_write(b.get(), f, c.index, c.n), static_cast<int32_t>(strlen(c.expect)));
        EXPECT_EQ(readAll(f), c.expect);
        fclose(f);
        EXPECT_EQ(text(b.get()), "abcdef");
    }
}

// ---------------------------------------------------------------- search and compare

TEST(ByteBufferSearchTest, IndexOf) {
    // Positions count from start. The "zz" in the consumed prefix is never found, and "cd" is
    // reported at 5, not 7.
    Buf b = make("abcabcd", "zz");
    const string_buf* s = b.get();
    // A result is an index, -1 for not found, or -4 when the needle cannot fit. indexof_after
    // begins at its fourth argument, so "abc" from 5 needs 8 of 7 bytes and gives -4.
    const Case cases[] = {
        {"at the front", [&] { return string_indexof(s, "abc", 3); }, 0},
        {"later", [&] { return string_indexof(s, "cd", 2); }, 5},
        {"last position", [&] { return string_indexof(s, "d", 1); }, 6},
        {"whole content", [&] { return string_indexof(s, "abcabcd", 7); }, 0},
        {"absent", [&] { return string_indexof(s, "x", 1); }, -1},
        {"consumed bytes are not searched", [&] { return string_indexof(s, "z", 1); }, -1},
        {"partial match only", [&] { return string_indexof(s, "abd", 3); }, -1},
        {"longer than content", [&] { return string_indexof(s, "abcabcdz", 8); }, -4},
        {"measured with strlen", [&] { return string_indexof(s, "bca", -2); }, 1},
        {"only n bytes used", [&] { return string_indexof(s, "cdzz", 2); }, 5},
        {"after, from 1", [&] { return string_indexof_after(s, "abc", 3, 1); }, 3},
        {"after, at first index", [&] { return string_indexof_after(s, "abc", 3, 3); }, 3},
        {"after, too late", [&] { return string_indexof_after(s, "abc", 3, 4); }, -1},
        {"after, runs past end", [&] { return string_indexof_after(s, "abc", 3, 5); }, -4},
        {"after, last position", [&] { return string_indexof_after(s, "d", 1, 6); }, 6},
        {"after, measured", [&] { return string_indexof_after(s, "a", -2, 1); }, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.what;
    }
}

TEST(ByteBufferSearchTest, EqualsStartsWithEndsWith) {
    Buf b = make("hello", "xx");
    const string_buf* s = b.get();
    // string_equals gives 0 for a same-length mismatch and -3 for a length difference. startswith
    // and endswith answer 0 for any prefix or suffix longer than the content.
    const Case cases[] = {
        {"equals", [&] { return string_equals(s, "hello", 5); }, 1},
        {"equals measured", [&] { return string_equals(s, "hello", -2); }, 1},
        {"equals differs in last byte", [&] { return string_equals(s, "hellp", 5); }, 0},
        {"equals shorter", [&] { return string_equals(s, "hell", 4); }, -3},
        {"equals longer", [&] { return string_equals(s, "hello!", 6); }, -3},
        {"starts", [&] { return string_startswith(s, "he", 2); }, 1},
        {"starts measured", [&] { return string_startswith(s, "he", -2); }, 1},
        {"starts with everything", [&] { return string_startswith(s, "hello", 5); }, 1},
        {"starts not", [&] { return string_startswith(s, "el", 2); }, 0},
        {"consumed prefix does not count", [&] { return string_startswith(s, "xxh", 3); }, 0},
        {"starts longer than content", [&] { return string_startswith(s, "hello!", 6); }, 0},
        {"ends", [&] { return string_endswith(s, "lo", 2); }, 1},
        {"ends measured", [&] { return string_endswith(s, "llo", -2); }, 1},
        {"ends with everything", [&] { return string_endswith(s, "hello", 5); }, 1},
        {"ends not", [&] { return string_endswith(s, "ll", 2); }, 0},
        {"ends longer than content", [&] { return string_endswith(s, "xhello", 6); }, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.what;
    }
}

TEST(ByteBufferSearchTest, EqualsStr) {
    struct {
        const char* what;
        std::string_view lhs;
        std::string_view rhs;
        std::string_view rhsConsumed;
        int32_t expect;
    } const cases[] = {
        {"same bytes at different starts", "abc", "abc", "zzzz", 1},
        {"different bytes", "abc", "abd", "", 0},
        {"different lengths", "abc", "abcd", "", -3},
        {"empty lhs", "", "abc", "", -3},
        {"empty rhs", "abc", "", "", 0},
        {"both empty", "", "", "", 0},
        {"rhs fully consumed", "", "", "abc", 0},
    };
    // Each side is compared from its own start, so "abc" behind a "zzzz" prefix equals a plain
    // "abc".
    for (const auto& c : cases) {
        Buf l = make(c.lhs);
        Buf r = make(c.rhs, c.rhsConsumed);
        EXPECT_EQ(string_equals_str(l.get(), r.get()), c.expect) << c.what;
    }
}

// ---------------------------------------------------------------- writing text

TEST(ByteBufferTextTest, AppendGoesAfterTheUnconsumedBytesAndKeepsANul) {
    // Append writes after the unconsumed bytes and keeps start at 2 instead of compacting, then
    // puts the NUL behind the new end.
    Buf b = make("cd", "ab");
    EXPECT_EQ(string_append(b.get(), "ef", -2), 2);
    EXPECT_EQ(b->start, 2);
    EXPECT_EQ(text(b.get()), "cdef");
    EXPECT_EQ(b->bytes[b->start + b->length], '\0');
}

TEST(ByteBufferTextTest, AppendStrTakesOnlyTheUnconsumedBytes) {
    Buf b = make("ab");
    Buf other = make("cd", "zz");
    // Only the other buffer's content after its start is copied, and that source is left
    // unchanged.
    EXPECT_EQ(string_append_str(b.get(), other.get()), 2);
    EXPECT_EQ(text(b.get()), "abcd");
    EXPECT_EQ(text(other.get()), "cd");
}

TEST(ByteBufferTextTest, AppendfFormats) {
    Buf b = make("x=");
    // The return value is the number of bytes formatted: 5 for "42-ok".
    EXPECT_EQ(string_appendf(b.get(), "%d-%s", 42, "ok"), 5);
    EXPECT_EQ(text(b.get()), "x=42-ok");

    // Longer than any small scratch space a formatter might start with.
    const std::string big(1000, 'y');
    // 1000 'y' plus '!' gives 1001 bytes, appended after the existing 7.
    EXPECT_EQ(string_appendf(b.get(), "%s!", big.c_str()), 1001);
    EXPECT_EQ(text(b.get()), "x=42-ok" + big + "!");
    EXPECT_EQ(b->bytes[b->start + b->length], '\0');

    Buf empty(string_alloc());
    // An empty formatted result appends nothing and leaves a fresh buffer without storage.
    EXPECT_EQ(string_appendf(empty.get(), "%s", ""), 0);
    EXPECT_EQ(empty->bytes, nullptr);
}

TEST(ByteBufferTextTest, SetBytesReplacesContentFromTheFront) {
    Buf b = make("abc", "xyz");
    // Setting replaces the content and resets start to 0, dropping the consumed "xyz" as well.
    EXPECT_EQ(string_set_bytes(b.get(), "hello", -2), 5);
    EXPECT_EQ(b->start, 0);
    EXPECT_EQ(text(b.get()), "hello");
    EXPECT_EQ(b->bytes[5], '\0');

    // Zero bytes, like a null source, clear the content but keep the storage with a NUL at the
    // front; a fresh buffer given nothing stays unallocated.
    EXPECT_EQ(string_set_bytes(b.get(), "", 0), 0);
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->bytes[0], '\0');

    ASSERT_EQ(string_set_bytes(b.get(), "again", -2), 5);
    EXPECT_EQ(string_set_bytes(b.get(), nullptr, 3), 0);  // no source clears
    EXPECT_EQ(b->length, 0);
    EXPECT_EQ(b->bytes[0], '\0');

    Buf fresh(string_alloc());
    EXPECT_EQ(string_set_bytes(fresh.get(), nullptr, 0), 0);
    EXPECT_EQ(fresh->bytes, nullptr);
}

TEST(ByteBufferTextTest, Substring) {
    Buf b = make("abcdef", "zz");
    struct {
        int32_t index;
        int32_t n;
        const char* expect;  // null: no substring
    } const cases[] = {
        {1, 3, "bcd"},  {3, 3, "def"},   {0, 6, "abcdef"}, {5, 1, "f"},   {3, 4, nullptr},
        {6, 1, nullptr}, {-1, 1, nullptr}, {0, 0, nullptr},  {0, -1, nullptr},
    };
    // A range must lie wholly inside the content with n above 0. {3, 4} needs 7 of 6 bytes and {0,
    // 0} is empty, so both give null. Each result has its own storage, start 0 and a trailing NUL.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " n " << c.n);
        Buf sub(string_substring(b.get(), c.index, c.n));
        if (c.expect == nullptr) {
            EXPECT_EQ(sub, nullptr);
            continue;
        }
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(text(sub.get()), c.expect);
        EXPECT_EQ(sub->start, 0);
        EXPECT_EQ(sub->bytes[sub->length], '\0');
        EXPECT_NE(sub->bytes, b->bytes);
    }
}

// ---------------------------------------------------------------- errors

TEST(ByteBufferErrorsTest, EveryFunctionRejectsBadArgumentsWithoutSideEffects) {
    // Both buffers and the file are checked after every case, so a call that reports an error but
    // still alters anything fails.
    Buf b = make("abcdef", "zz");
    Buf other = make("x");
    string_buf* s = b.get();
    string_buf* o = other.get();
    char dst[16] = {};
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // These are the bytes available to length after start; asking for one more must be rejected by
    // __string_set_leng.
    const int32_t room = s->capacity - s->start;

    // Most functions share one code pattern: -1 for no buffer, -2 for a missing pointer argument,
    // -3 for a bad count, and -4 for an index or range outside the content. The grow functions
    // report failure as 0, and startswith answers 0 for every bad input.
    const Case cases[] = {
        {"length, no buffer", [&] { return string_length(nullptr); }, -1},
        {"skip, no buffer", [&] { return string_skip(nullptr, 1); }, -1},
        {"skip, negative", [&] { return string_skip(s, -1); }, -1},
        {"skip, past end", [&] { return string_skip(s, 7); }, -1},

        {"copy, no buffer", [&] { return string_copy(nullptr, dst, 0, 0, 1); }, -1},
        {"copy, no destination", [&] { return string_copy(s, nullptr, 0, 0, 1); }, -2},
        {"copy, n below -1", [&] { return string_copy(s, dst, 0, 0, -2); }, -3},
        {"copy, negative index", [&] { return string_copy(s, dst, -1, 0, 1); }, -4},
        {"copy, negative offset", [&] { return string_copy(s, dst, 0, -1, 1); }, -4},

        {"write, no buffer", [&] { return string_write(nullptr, f, 0, 1); }, -1},
        {"write, no stream", [&] { return string_write(s, nullptr, 0, 1); }, -1},
        {"write, n below -1", [&] { return string_write(s, f, 0, -2); }, -3},
        {"write, negative index", [&] { return string_write(s, f, -1, 1); }, -4},

        {"read, no buffer", [&] { return string_read(nullptr, dst, 0, 1); }, -1},
        {"read, no destination", [&] { return string_read(s, nullptr, 0, 1); }, -2},
        {"read, negative n", [&] { return string_read(s, dst, 0, -1); }, -3},
        {"read, negative offset", [&] { return string_read(s, dst, -1, 1); }, -4},

        {"indexof, no buffer", [&] { return string_indexof(nullptr, "a", 1); }, -1},
        {"indexof, no needle", [&] { return string_indexof(s, nullptr, 1); }, -2},
        {"indexof, zero n", [&] { return string_indexof(s, "a", 0); }, -3},
        {"indexof, negative n", [&] { return string_indexof(s, "a", -5); }, -3},
        {"indexof, empty measured", [&] { return string_indexof(s, "", -2); }, -3},
        {"indexof, too long", [&] { return string_indexof(s, "abcdefg", 7); }, -4},

        {"after, no buffer", [&] { return string_indexof_after(nullptr, "a", 1, 0); }, -1},
        {"after, no needle", [&] { return string_indexof_after(s, nullptr, 1, 0); }, -2},
        {"after, zero n", [&] { return string_indexof_after(s, "a", 0, 0); }, -3},
        {"after, negative first", [&] { return string_indexof_after(s, "a", 1, -1); }, -4},
        {"after, past end", [&] { return string_indexof_after(s, "ab", 2, 5); }, -4},

        {"grow, no buffer", [&] { return __string_grow(nullptr, 1); }, 0},
        {"grow, negative", [&] { return __string_grow(s, -1); }, 0},
        {"string_grow, no buffer", [&] { return string_grow(nullptr, 1); }, 0},
        {"string_grow, negative", [&] { return string_grow(s, -1); }, 0},

        {"append, no buffer", [&] { return string_append(nullptr, "a", 1); }, -1},
        {"append, no source", [&] { return string_append(s, nullptr, 1); }, -2},
        {"append, zero n", [&] { return string_append(s, "a", 0); }, -3},
        {"append, negative n", [&] { return string_append(s, "a", -3); }, -3},
        {"append, empty measured", [&] { return string_append(s, "", -2); }, -3},
        {"appendf, no buffer", [&] { return string_appendf(nullptr, "%d", 1); }, -1},
        {"append_str, no buffer", [&] { return string_append_str(nullptr, o); }, -1},
        {"append_str, no other", [&] { return string_append_str(s, nullptr); }, -2},

        {"set_bytes, no buffer", [&] { return string_set_bytes(nullptr, "a", 1); }, -1},
        {"set_bytes, negative n", [&] { return string_set_bytes(s, "a", -3); }, -3},

        {"set_leng, no buffer", [&] { return __string_set_leng(nullptr, 1); }, -1},
        {"set_leng, negative", [&] { return __string_set_leng(s, -1); }, -3},
        {"set_leng, past capacity", [&] { return __string_set_leng(s, room + 1); }, -4},

        {"equals, no buffer", [&] { return string_equals(nullptr, "a", 1); }, -1},
        {"equals, no bytes", [&] { return string_equals(s, nullptr, 1); }, -2},
        {"equals, zero n", [&] { return string_equals(s, "abcdef", 0); }, 0},
        {"equals, other length", [&] { return string_equals(s, "abc", 3); }, -3},
        {"equals_str, no buffer", [&] { return string_equals_str(nullptr, o); }, -1},
        {"equals_str, no other", [&] { return string_equals_str(s, nullptr); }, -2},

        {"startswith, no buffer", [&] { return string_startswith(nullptr, "a", 1); }, 0},
        {"startswith, no prefix", [&] { return string_startswith(s, nullptr, 1); }, 0},
        {"startswith, zero n", [&] { return string_startswith(s, "a", 0); }, 0},
        {"startswith, too long", [&] { return string_startswith(s, "abcdefg", 7); }, 0},
        {"endswith, no buffer", [&] { return string_endswith(nullptr, "f", 1); }, -1},
        {"endswith, no suffix", [&] { return string_endswith(s, nullptr, 1); }, 0},
        {"endswith, zero n", [&] { return string_endswith(s, "f", 0); }, 0},
        {"endswith, too long", [&] { return string_endswith(s, "zabcdef", 7); }, 0},
    };
    const Snapshot before = snap(s);
    const Snapshot otherBefore = snap(o);
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expect) << c.what;
        EXPECT_EQ(snap(s), before) << c.what;
        EXPECT_EQ(snap(o), otherBefore) << c.what;
    }
    // No case may have written anything to the stream.
    EXPECT_EQ(readAll(f), "");
    fclose(f);
}

TEST(ByteBufferErrorsTest, NoBufferIsHarmlessForPointerAndVoidFunctions) {
    // With no buffer, pointer functions return null and void functions return quietly. On a fresh
    // buffer, clear and shift keep every field zero and allocate nothing.
    EXPECT_EQ(string_get_bytes(nullptr), nullptr);
    EXPECT_EQ(string_substring(nullptr, 0, 1), nullptr);
    string_free(nullptr);
    string_clear(nullptr);
    __string_shift(nullptr);

    Buf fresh(string_alloc());
    string_clear(fresh.get());
    __string_shift(fresh.get());
    EXPECT_EQ(snap(fresh.get()), (Snapshot{0, 0, 0, nullptr, ""}));
}

// ---------------------------------------------------------------- receiving into storage

TEST(ByteBufferReceiveTest, BytesReceivedIntoStorageBecomeContent) {
    // The reader thread's pattern: make room after the content, receive there,
    // then publish the new length.
    Buf b = make("ab", "zz");
    // Room is requested for the content plus 4 counted from start. The bytes are then copied just
    // past the content, and __string_set_leng makes them visible, so a search finds "ef" at 4.
    ASSERT_EQ(string_grow(b.get(), string_length(b.get()) + 4), 1);
    memcpy(string_get_bytes(b.get()) + string_length(b.get()), "cdef", 4);
    EXPECT_EQ(__string_set_leng(b.get(), string_length(b.get()) + 4), 6);
    EXPECT_EQ(text(b.get()), "abcdef");
    EXPECT_EQ(string_indexof(b.get(), "ef", 2), 4);
}

TEST(ByteBufferReceiveTest, SetLengthStaysWithinStorageAfterStart) {
    // Six bytes plus the NUL give max(17, 14) = 17; with start 2, length may reach 15 but not 16.
    Buf b = make("abcd", "zz");
    ASSERT_EQ(b->capacity, 17);
    ASSERT_EQ(b->start, 2);
    EXPECT_EQ(__string_set_leng(b.get(), 15), 15);
    EXPECT_EQ(b->length, 15);
    EXPECT_EQ(__string_set_leng(b.get(), 16), -4);
    EXPECT_EQ(__string_set_leng(b.get(), -1), -3);
    EXPECT_EQ(b->length, 15);
    EXPECT_EQ(__string_set_leng(b.get(), 0), 0);
}

// ---------------------------------------------------------------- size limits

TEST(ByteBufferLimitsTest, RequestsPastInt32MaxFailWithoutOverflowAndChangeNothing) {
    // Start 10 and length 3 make each request below land just past INT32_MAX once they are added.
    Buf b = make("abc", "0123456789");
    string_buf* s = b.get();
    const Snapshot before = snap(s);
    const char src[] = "x";  // never read: the size check comes first

    EXPECT_EQ(string_grow(s, INT32_MAX - 5), 0);  // + start passes INT32_MAX
    EXPECT_EQ(string_grow(s, INT32_MAX), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(string_append(s, src, INT32_MAX - 12), -4);  // start + length + n + 1 = INT32_MAX + 2
    EXPECT_EQ(string_append(s, src, INT32_MAX), -4);
    EXPECT_EQ(string_set_bytes(s, src, INT32_MAX), -1);  // n + 1 for the NUL
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "string_append().. failed to __string_grow\n"
              "string_append().. failed to __string_grow\n"
              "string_set_bytes().. failed to __string_grow\n");

    // Every request is refused before anything is allocated or copied, so the buffer is identical
    // afterwards.
    EXPECT_EQ(snap(s), before);
}

TEST(ByteBufferLimitsTest, NewCapacityIsClampedToInt32Max) {
    // 2n would pass INT32_MAX although n itself fits.
    Buf b(string_alloc());
    testing::internal::CaptureStdout();
    // n = 1073741824 fits, but 2n = 2147483648 is one past INT32_MAX, so capacity must come out as
    // exactly INT32_MAX. Output is captured and discarded in case a failed allocation prints.
    const int32_t grown = __string_grow(b.get(), INT32_MAX / 2 + 1);
    testing::internal::GetCapturedStdout();
    if (grown == 0) {
        GTEST_SKIP() << "2 GiB of address space not available";
    }
    EXPECT_EQ(b->capacity, INT32_MAX);
    EXPECT_NE(b->bytes, nullptr);
}

// ---------------------------------------------------------------- self sources

// Content "123456789a" at start 1 in 12 bytes of storage: any append of its
// own bytes has to reallocate.
class ByteBufferSelfSourceTest : public testing::Test {
protected:
    void SetUp() override {
        // Appending "0" needs 2 bytes and gets max(12, 4) = 12. The ten further bytes plus the NUL
        // fill exactly 12, and skipping "0" leaves start at 1.
        ASSERT_EQ(string_append(b.get(), "0", 1), 1);
        ASSERT_EQ(string_append(b.get(), "123456789a", -2), 10);
        ASSERT_EQ(b->capacity, 12);
        ASSERT_EQ(string_skip(b.get(), 1), 1);
    }
    // The member initializer runs before SetUp, so the buffer already exists when SetUp appends to
    // it.
    Buf b{string_alloc()};
};

TEST_F(ByteBufferSelfSourceTest, AppendStrOfItselfDoublesTheContent) {
    // Appending its own 10 bytes needs 1 + 10 + 10 + 1 = 22 bytes. The source lies in the storage
    // being replaced, yet the doubled content must come out whole.
    EXPECT_EQ(string_append_str(b.get(), b.get()), 10);
    EXPECT_GT(b->capacity, 12);
    EXPECT_EQ(text(b.get()), "123456789a123456789a");
    EXPECT_EQ(b->bytes[b->start + b->length], '\0');
}

TEST_F(ByteBufferSelfSourceTest, AppendOfOwnBytes) {
    // The three bytes starting at "3" come from the buffer's own storage while that storage is
    // reallocated.
    EXPECT_EQ(string_append(b.get(), string_get_bytes(b.get()) + 2, 3), 3);
    EXPECT_GT(b->capacity, 12);
    EXPECT_EQ(text(b.get()), "123456789a345");
}

TEST_F(ByteBufferSelfSourceTest, SetBytesFromOwnOverlappingBytes) {
    // Source and destination overlap: "3456" sits at storage index 3 and must move to index 0.
    EXPECT_EQ(string_set_bytes(b.get(), string_get_bytes(b.get()) + 2, 4), 4);
    EXPECT_EQ(text(b.get()), "3456");
    EXPECT_EQ(b->bytes[4], '\0');
}

TEST(ByteBufferSelfSourceFullTest, SetBytesFromFullStorageReallocates) {
    // Received data filling the storage leaves no room for the NUL.
    Buf b(string_alloc());
    // A request of 8 gives capacity 18, and 18 received bytes fill it, leaving no byte for a NUL.
    ASSERT_EQ(__string_grow(b.get(), 8), 1);
    memcpy(b->bytes, "ABCDEFGHIJKLMNOPQR", 18);
    ASSERT_EQ(__string_set_leng(b.get(), 18), 18);
    // Setting those bytes from themselves needs 19 bytes, so the buffer must reallocate and still
    // hold the same 18 bytes.
    EXPECT_EQ(string_set_bytes(b.get(), string_get_bytes(b.get()), 18), 18);
    EXPECT_GT(b->capacity, 18);
    EXPECT_EQ(text(b.get()), "ABCDEFGHIJKLMNOPQR");
    EXPECT_EQ(b->bytes[18], '\0');
}

}  // namespace
