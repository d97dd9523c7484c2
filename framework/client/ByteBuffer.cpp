/*
 * A growable byte buffer behind a C interface. string_buf keeps storage, capacity, the start
 * offset of the first live byte and the content length. Reading and skipping advance start instead
 * of moving bytes; shift moves the content back to the front, and emptying resets start to 0.
 * Appends write after start + length and keep a NUL after the content, which is why growth asks
 * for one extra byte. A source pointer into the buffer's own storage is kept as an offset and
 * found again after realloc moves the block.
 */
#include "client/ByteBuffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Capacity cap, held as int64_t so that sums near it can be compared without overflow.
constexpr int64_t kMaxSize = INT32_MAX;

// Failures are reported with plain printf, not tarvelle::diag: they happen when
// memory is short, and diag builds a std::string that could throw.

// Sizes are computed in 64 bits so requests near INT32_MAX fail instead of wrapping.
bool grow(string_buf* b, int64_t need) {
    if (need < 0 || need > kMaxSize) {
        return false;
    }
    if (b->capacity >= need) {
        return true;
    }
    // At least double so a run of appends costs amortised constant time.
    const auto cap = static_cast<int32_t>(std::min(std::max(need + 10, need * 2), kMaxSize));
    if (b->bytes != nullptr) {
        void* p = realloc(b->bytes, static_cast<size_t>(cap));
        if (p == nullptr) {
            printf("%s().. failed to realloc, %d\n", "__string_grow", errno);
            return false;
        }
        b->bytes = static_cast<unsigned char*>(p);
    } else {
        // Null storage with a nonzero capacity is an inconsistent state, refused before it can be
        // used.
        if (b->capacity != 0) {
            printf("%s().. serious error [1001]\n", "__string_grow");
            return false;
        }
        // calloc: large zeroed blocks come straight from the kernel, no memset pass.
        void* p = calloc(static_cast<size_t>(cap), 1);
        if (p == nullptr) {
            printf("%s().. failed to malloc, %d\n", "__string_grow", errno);
            return false;
        }
        b->bytes = static_cast<unsigned char*>(p);
    }
    b->capacity = cap;
    return true;
}

// Length argument, with STRING_NUL_TERMINATED resolved. p must not be null.
int32_t measured(const void* p, int32_t n) {
    if (n != STRING_NUL_TERMINATED) {
        return n;
    }
    const size_t len = strlen(static_cast<const char*>(p));
    return len > static_cast<size_t>(kMaxSize) ? STRING_EBADLEN : static_cast<int32_t>(len);
}

// Offset of p inside b's storage, or -1. A source inside the storage must be
// found again after realloc has moved it.
int64_t storage_offset(const string_buf* b, const void* p) {
    if (b->bytes == nullptr) {
        return -1;
    }
    const auto lo = reinterpret_cast<uintptr_t>(b->bytes);
    const auto at = reinterpret_cast<uintptr_t>(p);
    return at >= lo && at - lo < static_cast<uintptr_t>(b->capacity) ? static_cast<int64_t>(at - lo)
                                                                      : -1;
}

const unsigned char* front(const string_buf* b) {
    return b->bytes != nullptr ? b->bytes + b->start : nullptr;
}

// Bytes available from index on, at most n (-1: no limit). index >= 0, n >= -1.
int32_t span(const string_buf* b, int32_t index, int32_t n) {
    if (index >= b->length) {
        return 0;
    }
    const int32_t avail = b->length - index;
    return n == -1 ? avail : std::min(n, avail);
}

// Callers ensure 1 <= n <= length and from <= last. memchr jumps to the next first-byte candidate,
// and memcmp checks the rest; on a mismatch, the loop goes on one past that candidate. With length
// 10 and n 3, a match can start no later than index 7.
int32_t scan(const string_buf* b, const void* needle, int32_t n, int32_t from) {
    const unsigned char* s = front(b);
    const auto first = *static_cast<const unsigned char*>(needle);
    const int32_t last = b->length - n;  // last index a match can start at
    for (int32_t i = from; i <= last; ++i) {
        const void* hit = memchr(s + i, first, static_cast<size_t>(last - i + 1));
        if (hit == nullptr) {
            return -1;
        }
        i = static_cast<int32_t>(static_cast<const unsigned char*>(hit) - s);
        if (memcmp(s + i, needle, static_cast<size_t>(n)) == 0) {
            return i;
        }
    }
    return -1;
}

// The NUL is moved only if it lies inside capacity. With start 6, length 3 and capacity 20, end is
// 9, so 4 bytes move.
void shift(string_buf* b) {
    // Bring the byte after the content along: for text it is the NUL.
    const int64_t end = static_cast<int64_t>(b->start) + b->length;
    const size_t count = static_cast<size_t>(b->length) + (end < b->capacity ? 1 : 0);
    memmove(b->bytes, b->bytes + b->start, count);
    b->start = 0;
}

}  // namespace

extern "C" {

string_buf* string_alloc(void) {
    auto* b = static_cast<string_buf*>(malloc(sizeof(string_buf)));
    if (b == nullptr) {
        printf("%s().. failed to malloc, %d\n", "string_alloc", errno);
        return nullptr;
    }
    // Zeroing gives null storage, zero capacity, zero start and zero length, the state grow's
    // calloc branch expects.
    memset(b, 0, sizeof(string_buf));
    return b;
}

void string_free(string_buf* b) {
    if (b == nullptr) {
        return;
    }
    free(b->bytes);
    free(b);
}

// The storage is kept for reuse; a buffer that never allocated has nothing to clear.
void string_clear(string_buf* b) {
    if (b == nullptr || b->bytes == nullptr) {
        return;
    }
    b->bytes[0] = 0;
    b->length = 0;
    b->start = 0;
}

// The pointer is invalid after any call that grows or shifts the buffer.
unsigned char* string_get_bytes(string_buf* b) {
    return b != nullptr && b->bytes != nullptr ? b->bytes + b->start : nullptr;
}

int32_t string_length(const string_buf* b) {
    return b != nullptr ? b->length : STRING_ENOBUF;
}

// Asking for more than the content gives STRING_ENOBUF, the same code as a null buffer.
int32_t string_skip(string_buf* b, int32_t n) {
    if (b == nullptr || n < 0 || n > b->length) {
        return STRING_ENOBUF;
    }
    if (n == b->length) {
        // Everything consumed: start over at the front instead of creeping up.
        b->length = 0;
        b->start = 0;
    } else {
        b->length -= n;
        b->start += n;
    }
    return n;
}

// Copies without consuming. n of -1 means everything from index; dst must have room for dst_offset
// plus the count returned. An index past the content copies 0 bytes.
int32_t string_copy(const string_buf* b, void* dst, int32_t index, int32_t dst_offset, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (dst == nullptr) {
        return STRING_ENOARG;
    }
    if (n < -1) {
        return STRING_EBADLEN;
    }
    if (index < 0 || dst_offset < 0) {
        return STRING_ERANGE;
    }
    const int32_t m = span(b, index, n);
    if (m > 0) {
        memcpy(static_cast<unsigned char*>(dst) + dst_offset, front(b) + index, static_cast<size_t>(m));
    }
    return m;
}

int32_t string_write(const string_buf* b, FILE* out, int32_t index, int32_t n) {
    if (b == nullptr || out == nullptr) {
        return STRING_ENOBUF;
    }
    if (n < -1) {
        return STRING_EBADLEN;
    }
    if (index < 0) {
        return STRING_ERANGE;
    }
    const int32_t m = span(b, index, n);
    if (m == 0) {
        return 0;
    }
    // fwrite may write fewer bytes than asked, and that count is what is returned.
    return static_cast<int32_t>(fwrite(front(b) + index, 1, static_cast<size_t>(m), out));
}

// Consumes up to n bytes from the front. Taking everything resets start to 0 and writes a NUL so
// the buffer reads as empty text.
int32_t string_read(string_buf* b, void* dst, int32_t dst_offset, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (dst == nullptr) {
        return STRING_ENOARG;
    }
    if (n < 0) {
        return STRING_EBADLEN;
    }
    if (dst_offset < 0) {
        return STRING_ERANGE;
    }
    const int32_t m = std::min(n, b->length);
    if (m > 0) {
        memcpy(static_cast<unsigned char*>(dst) + dst_offset, front(b), static_cast<size_t>(m));
    }
    b->start += m;
    b->length -= m;
    if (b->length == 0) {
        b->start = 0;
        if (b->bytes != nullptr) {
            b->bytes[0] = 0;
        }
    } else if (2 * static_cast<int64_t>(b->start) > b->capacity) {
        // Past half way: reclaim the consumed space so the buffer stops growing.
        shift(b);
    }
    return m;
}

// The index is counted from start, and -1 comes from scan when there is no match. A needle longer
// than the content gives STRING_ERANGE, not -1.
int32_t string_indexof(const string_buf* b, const void* needle, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (needle == nullptr) {
        return STRING_ENOARG;
    }
    n = measured(needle, n);
    if (n < 1) {
        return STRING_EBADLEN;
    }
    if (n > b->length) {
        return STRING_ERANGE;
    }
    return scan(b, needle, n, 0);
}

int32_t string_indexof_after(const string_buf* b, const void* needle, int32_t n, int32_t first) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (needle == nullptr) {
        return STRING_ENOARG;
    }
    n = measured(needle, n);
    if (n < 1) {
        return STRING_EBADLEN;
    }
    if (first < 0 || static_cast<int64_t>(first) + n > b->length) {
        return STRING_ERANGE;
    }
    return scan(b, needle, n, first);
}

// n is an absolute capacity that ignores start. string_grow below adds start, so n bytes are
// usable from the front: start 30 and n 50 ask for 80.
int32_t __string_grow(string_buf* b, int32_t n) {
    if (b == nullptr || n < 0) {
        return 0;
    }
    return grow(b, n) ? 1 : 0;
}

int32_t string_grow(string_buf* b, int32_t n) {
    if (b == nullptr || n < 0) {
        return 0;
    }
    return grow(b, static_cast<int64_t>(n) + b->start) ? 1 : 0;
}

// An empty source is refused with STRING_EBADLEN. With start 4, length 6 and n 5, end is 10, grow
// asks for 16, the bytes go to 10 through 14, and the NUL goes to 15. memmove is used because a
// source inside the storage may overlap.
int32_t string_append(string_buf* b, const void* src, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (src == nullptr) {
        return STRING_ENOARG;
    }
    n = measured(src, n);
    if (n < 1) {
        return STRING_EBADLEN;
    }
    const int64_t off = storage_offset(b, src);
    const int64_t end = static_cast<int64_t>(b->start) + b->length;
    if (!grow(b, end + n + 1)) {
        printf("%s().. failed to __string_grow\n", "string_append");
        return STRING_ERANGE;
    }
    const void* from = off >= 0 ? b->bytes + off : src;
    memmove(b->bytes + end, from, static_cast<size_t>(n));
    b->length += n;
    b->bytes[end + n] = 0;
    return n;
}

int32_t string_appendf(string_buf* b, const char* format, ...) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (format == nullptr) {
        return STRING_ENOARG;
    }
    // Format into a separate block first: an argument may point into b's own
    // storage, which the append can move.
    char small[256];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the full length needed even when truncated, so a len below 256 means the
    // stack copy is complete.
    const int len = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (len <= 0) {
        return 0;
    }
    if (static_cast<size_t>(len) < sizeof small) {
        return string_append(b, small, len);
    }
    auto* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        printf("%s().. failed to malloc, %d\n", "string_appendf", errno);
        return STRING_ERANGE;
    }
    // The va_list was consumed by the first pass, so it is started again for the second.
    va_start(ap, format);
    vsnprintf(big, static_cast<size_t>(len) + 1, format, ap);
    va_end(ap);
    const int32_t r = string_append(b, big, len);
    free(big);
    return r;
}

// Sets the length without writing bytes or a NUL; the content must already be there, for example
// written through string_get_bytes. start + n must fit in capacity.
int32_t __string_set_leng(string_buf* b, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (n < 0) {
        return STRING_EBADLEN;
    }
    if (static_cast<int64_t>(b->start) + n > b->capacity) {
        return STRING_ERANGE;
    }
    b->length = n;
    return n;
}

// Does nothing when the content already starts at the front.
void __string_shift(string_buf* b) {
    if (b == nullptr || b->bytes == nullptr || b->start <= 0) {
        return;
    }
    shift(b);
}

// An empty other is refused by string_append, and appending b to itself works because
// string_append finds the source inside its own storage.
int32_t string_append_str(string_buf* b, const string_buf* other) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (other == nullptr) {
        return STRING_ENOARG;
    }
    return string_append(b, front(other), other->length);
}

// Unlike append, n of 0 is accepted and leaves empty text, and a null source clears the buffer.
// The content is replaced from bytes[0] and start is reset, so grow needs only n + 1.
int32_t string_set_bytes(string_buf* b, const void* src, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (src == nullptr) {
        string_clear(b);
        return 0;
    }
    n = measured(src, n);
    if (n < 0) {
        return STRING_EBADLEN;
    }
    const int64_t off = storage_offset(b, src);
    if (!grow(b, static_cast<int64_t>(n) + 1)) {
        printf("%s().. failed to __string_grow\n", "string_set_bytes");
        return STRING_ENOBUF;
    }
    const void* from = off >= 0 ? b->bytes + off : src;
    memmove(b->bytes, from, static_cast<size_t>(n));
    b->start = 0;
    b->length = n;
    b->bytes[n] = 0;
    return n;
}

// The new buffer belongs to the caller, who releases it with string_free. The range index to index
// + n must lie inside the content, and n must be at least 1.
string_buf* string_substring(const string_buf* b, int32_t index, int32_t n) {
    if (b == nullptr || index < 0 || n < 1 || index >= b->length ||
        static_cast<int64_t>(index) + n > b->length) {
        return nullptr;
    }
    string_buf* sub = string_alloc();
    if (sub == nullptr) {
        return nullptr;
    }
    if (string_append(sub, front(b) + index, n) != n) {
        string_free(sub);
        return nullptr;
    }
    return sub;
}

// An empty needle gives 0, but a length mismatch gives STRING_EBADLEN, so only a result of 1 means
// equal.
int32_t string_equals(const string_buf* b, const void* bytes, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (bytes == nullptr) {
        return STRING_ENOARG;
    }
    n = measured(bytes, n);
    if (n < 1) {
        return 0;
    }
    if (n != b->length) {
        return STRING_EBADLEN;
    }
    return memcmp(front(b), bytes, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

int32_t string_equals_str(const string_buf* b, const string_buf* other) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (other == nullptr) {
        return STRING_ENOARG;
    }
    // An empty other never matches, not even another empty buffer.
    if (other->length == 0 || other->bytes == nullptr) {
        return 0;
    }
    if (b->length != other->length) {
        return STRING_EBADLEN;
    }
    return memcmp(front(b), front(other), static_cast<size_t>(b->length)) == 0 ? 1 : 0;
}

// Every failure, including a null buffer, gives 0.
int32_t string_startswith(const string_buf* b, const void* prefix, int32_t n) {
    if (b == nullptr || prefix == nullptr) {
        return 0;
    }
    n = measured(prefix, n);
    if (n < 1 || n > b->length) {
        return 0;
    }
    return memcmp(front(b), prefix, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

// Unlike startswith, a null buffer gives STRING_ENOBUF; a suffix longer than the content gives 0.
int32_t string_endswith(const string_buf* b, const void* suffix, int32_t n) {
    if (b == nullptr) {
        return STRING_ENOBUF;
    }
    if (suffix == nullptr) {
        return 0;
    }
    n = measured(suffix, n);
    if (n < 1 || n > b->length) {
        return 0;
    }
    return memcmp(front(b) + (b->length - n), suffix, static_cast<size_t>(n)) == 0 ? 1 : 0;
}

}  // extern "C"
