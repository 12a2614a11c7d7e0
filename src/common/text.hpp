// Byte-level text helpers of the readers: UTF-8 validation that can stop
// at a buffer edge, and trimming of Unicode white space at both ends of a
// fixed-column field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane {

enum class Utf8 {
    Valid,      // every byte belongs to a complete, well-formed sequence
    Truncated,  // well-formed up to `valid`; the rest starts a sequence that the data cuts off
    Invalid,    // the bytes at `valid` are not well-formed UTF-8
};

struct Utf8Scan {
    Utf8 status;
    std::size_t valid;  // length of the longest well-formed prefix
};

// Validates p[0, n) against the well-formed UTF-8 byte sequences of Unicode
// (no overlong forms, no surrogates, nothing above U+10FFFF).
Utf8Scan scan_utf8(const unsigned char* p, std::size_t n) noexcept;

// True when p[0, n) is pure ASCII: the common case, checked eight bytes at a time.
inline bool is_ascii(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t acc = 0, acc2 = 0;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, 32);
        acc |= w[0] | w[1];
        acc2 |= w[2] | w[3];
    }
    acc |= acc2;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= p[i];
    return (acc & 0x8080808080808080ull) == 0;
}

inline bool is_valid_utf8(const unsigned char* p, std::size_t n) noexcept {
    return is_ascii(p, n) || scan_utf8(p, n).status == Utf8::Valid;
}

// Length in bytes of the White_Space character that starts at p (0 if none).
std::size_t white_space_at(const unsigned char* p, const unsigned char* end) noexcept;
// Length in bytes of the White_Space character that ends just before `end` (0 if none).
std::size_t white_space_before(const unsigned char* begin, const unsigned char* end) noexcept;

inline bool is_ascii_space(unsigned char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Narrows [b, e) by removing White_Space characters from both ends.
inline void trim(const unsigned char*& b, const unsigned char*& e) noexcept {
    while (b < e) {
        if (is_ascii_space(*b)) {
            ++b;
        } else if (*b < 0x80) {
            break;
        } else if (std::size_t w = white_space_at(b, e)) {
            b += w;
        } else {
            break;
        }
    }
    while (b < e) {
        const unsigned char c = e[-1];
        if (is_ascii_space(c)) {
            --e;
        } else if (c < 0x80) {
            break;
        } else if (std::size_t w = white_space_before(b, e)) {
            e -= w;
        } else {
            break;
        }
    }
}

}  // namespace corvane
