// Coordinate fields: a trimmed decimal number parsed straight into the
// nearest single-precision value.
//
// Accepted after trimming: an optional sign, then digits with at most one
// decimal point and at least one digit (".5" and "5." included), then an
// optional exponent (e or E, an optional sign, at least one digit); or an
// optional sign and one of inf, infinity, nan in any letter case. Values too
// large for a float become an infinity of their sign, values too small a zero
// of their sign.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdb/text.hpp"

namespace corvane::pdb {

// The general parser, for anything the fast path below does not take.
bool parse_coordinate_slow(const unsigned char* b, const unsigned char* e, float& out) noexcept;

// Parses field[0, n). Returns false (and leaves `out` alone) when the trimmed
// field is not a number.
inline bool parse_coordinate(const char* field, std::size_t n, float& out) noexcept {
    auto b = reinterpret_cast<const unsigned char*>(field);
    auto e = b + n;
    trim(b, e);

    // Fast path for plain decimals such as "%8.3f" writes: when every digit
    // together reads as an integer d below 2^24, both d and 10^k (k <= 8) are
    // exact floats, so the one correctly rounded float division d / 10^k is
    // the float nearest to the decimal value.
    static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f};
    const unsigned char* p = b;
    const bool negative = p < e && *p == '-';
    if (p < e && (*p == '-' || *p == '+')) ++p;
    std::uint64_t d = 0;
    unsigned digits = 0, fraction = 0;
    bool point = false;
    for (; p < e; ++p) {
        const unsigned c = static_cast<unsigned>(*p) - '0';
        if (c < 10) {
            d = d * 10 + c;
            ++digits;
            fraction += point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (p == e && digits > 0 && digits <= 8 && d < (std::uint64_t{1} << 24)) {
        const float v = static_cast<float>(d) / kPow10[fraction];
        out = negative ? -v : v;
        return true;
    }
    return parse_coordinate_slow(b, e, out);
}

}  // namespace corvane::pdb
