#include "common/text.hpp"

namespace corvane {

Utf8Scan scan_utf8(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Lead byte: how many continuation bytes follow, and the allowed range
        // of the first of them (the later ones are always 80..BF).
        std::size_t need;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, lo = 0xA0;  // no overlong three-byte forms
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            need = 2;
        } else if (c == 0xED) {
            need = 2, hi = 0x9F;  // no surrogates
        } else if (c == 0xF0) {
            need = 3, lo = 0x90;  // no overlong four-byte forms
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3, hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return {Utf8::Invalid, i};
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n) return {Utf8::Truncated, i};
            const unsigned b = p[i + k];
            if (b < (k == 1 ? lo : 0x80u) || b > (k == 1 ? hi : 0xBFu)) return {Utf8::Invalid, i};
        }
        i += need + 1;
    }
    return {Utf8::Valid, n};
}

// White_Space outside ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
std::size_t white_space_at(const unsigned char* p, const unsigned char* end) noexcept {
    const std::size_t n = static_cast<std::size_t>(end - p);
    if (n == 0) return 0;
    if (is_ascii_space(p[0])) return 1;
    if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
    if (n < 3) return 0;
    const unsigned a = p[0], b = p[1], c = p[2];
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF))
        return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
    return 0;
}

std::size_t white_space_before(const unsigned char* begin, const unsigned char* end) noexcept {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (n >= 1 && is_ascii_space(end[-1])) return 1;
    if (n >= 2 && white_space_at(end - 2, end) == 2) return 2;
    if (n >= 3 && white_space_at(end - 3, end) == 3) return 3;
    return 0;
}

}  // namespace corvane
