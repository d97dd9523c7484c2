// Growable byte buffer with a consumed prefix.
//
// Bytes are appended (or received straight into storage) at the back and
// consumed from the front without moving them. The kernel client's reader
// thread reassembles the kernel byte stream in one of these.
//
// Plain C API: storage comes from malloc/realloc/free, nothing throws, and
// nothing locks; callers serialise access themselves.
#pragma once

#include <cstdint>
#include <cstdio>

#ifndef TARVELLE_API
#define TARVELLE_API __attribute__((visibility("default")))
#endif

extern "C" {

struct string_buf {
    int32_t length;        // unconsumed bytes
    int32_t capacity;      // size of the storage
    int32_t start;         // offset of the first unconsumed byte
    unsigned char* bytes;  // storage; null until the first growth
};

// Results. Indexes count from the first unconsumed byte.
enum {
    STRING_ENOBUF = -1,   // no buffer; in searches also "not found"
    STRING_ENOARG = -2,   // missing source, needle, destination or other buffer
    STRING_EBADLEN = -3,  // bad length
    STRING_ERANGE = -4,   // out of range; growth failed in string_append
};

// Pass as a length to have a NUL-terminated argument measured with strlen.
enum { STRING_NUL_TERMINATED = -2 };

TARVELLE_API string_buf* string_alloc(void);
TARVELLE_API void string_free(string_buf* b);
TARVELLE_API void string_clear(string_buf* b);

TARVELLE_API unsigned char* string_get_bytes(string_buf* b);
TARVELLE_API int32_t string_length(const string_buf* b);
TARVELLE_API int32_t string_skip(string_buf* b, int32_t n);

// n == -1 copies/writes everything from index to the end.
TARVELLE_API int32_t string_copy(const string_buf* b, void* dst, int32_t index, int32_t dst_offset,
                                 int32_t n);
TARVELLE_API int32_t string_write(const string_buf* b, FILE* out, int32_t index, int32_t n);
TARVELLE_API int32_t string_read(string_buf* b, void* dst, int32_t dst_offset, int32_t n);

TARVELLE_API int32_t string_indexof(const string_buf* b, const void* needle, int32_t n);
TARVELLE_API int32_t string_indexof_after(const string_buf* b, const void* needle, int32_t n,
                                          int32_t first);

// Growth results: 1 done (or already large enough), 0 failed.
TARVELLE_API int32_t __string_grow(string_buf* b, int32_t n);
TARVELLE_API int32_t string_grow(string_buf* b, int32_t n);

TARVELLE_API int32_t string_append(string_buf* b, const void* src, int32_t n);
TARVELLE_API int32_t string_appendf(string_buf* b, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
TARVELLE_API int32_t string_append_str(string_buf* b, const string_buf* other);
TARVELLE_API int32_t string_set_bytes(string_buf* b, const void* src, int32_t n);

// For bytes received straight into storage (after string_grow).
TARVELLE_API int32_t __string_set_leng(string_buf* b, int32_t n);
TARVELLE_API void __string_shift(string_buf* b);

TARVELLE_API string_buf* string_substring(const string_buf* b, int32_t index, int32_t n);

TARVELLE_API int32_t string_equals(const string_buf* b, const void* bytes, int32_t n);
TARVELLE_API int32_t string_equals_str(const string_buf* b, const string_buf* other);
TARVELLE_API int32_t string_startswith(const string_buf* b, const void* prefix, int32_t n);
TARVELLE_API int32_t string_endswith(const string_buf* b, const void* suffix, int32_t n);

}  // extern "C"
