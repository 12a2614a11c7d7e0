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
#include <cstring>

#include "common/text.hpp"

namespace corvane {

// The general parser, for anything the fast path below does not take.
bool parse_coordinate_slow(const unsigned char* b, const unsigned char* e, float& out) noexcept;

// The exact layout that "%8.3f" writes into an 8-byte field: blanks, an
// optional minus, 1 to 4 digits, the point at byte 4, three digits. Checked
// and converted eight bytes at a time without branching on the digits; any
// other field returns false and takes the general path.
[[gnu::always_inline]] inline bool parse_fixed_8_3(const char* field, float& out) noexcept {
    std::uint64_t w;
    std::memcpy(&w, field, 8);  // byte i of the field is bits 8i..8i+7
    const std::uint64_t t = w ^ 0x3030303030303030ull;  // digit bytes become 0..9
    // High bit of each byte set when that byte is not a digit.
    const std::uint64_t non_digit =
        (((t & 0x7F7F7F7F7F7F7F7Full) + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
    // Bytes 3, 5, 6, 7 digits and byte 4 the point.
    if ((non_digit & 0x8080808080000000ull) != 0x0000008000000000ull || ((w >> 32) & 0xFF) != '.')
        return false;
    // Bytes 0..2: the non-digit bytes must come first.
    const std::uint64_t lead = non_digit & 0x808080ull;
    if (lead != 0 && lead != 0x80 && lead != 0x8080 && lead != 0x808080) return false;
    const unsigned k = static_cast<unsigned>(((lead >> 7) & 1) + ((lead >> 15) & 1) + ((lead >> 23) & 1));
    // The last non-digit byte may be a minus; every other one must be a blank.
    bool negative = false;
    if (k > 0) {
        const unsigned char s = static_cast<unsigned char>(field[k - 1]);
        negative = s == '-';
        if (s != '-' && s != ' ') return false;
        const std::uint64_t blanks = (std::uint64_t{1} << (8 * (k - 1))) - 1;
        if ((w & blanks) != (0x2020202020202020ull & blanks)) return false;
    }
    // Digits in memory order [0, b0, b1, b2, b3, b5, b6, b7], non-digits zeroed,
    // read as one 8-digit decimal.
    const std::uint64_t keep = ~((lead >> 7) * 0xFF);
    std::uint64_t v = ((t & keep & 0xFFFFFFFFull) << 8) | (t & 0xFFFFFF0000000000ull);
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
    // v < 10^7 < 2^24 is exact in a float, and so is 1000.
    const float x = static_cast<float>(static_cast<std::uint32_t>(v)) / 1000.0f;
    out = negative ? -x : x;
    return true;
}

// Parses field[0, n). Returns false (and leaves `out` alone) when the trimmed
// field is not a number.
[[gnu::always_inline]] inline bool parse_coordinate(const char* field, std::size_t n, float& out) noexcept {
    if (n == 8 && parse_fixed_8_3(field, out)) return true;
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

}  // namespace corvane
