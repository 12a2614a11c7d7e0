#include "common/number.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace corvane {
namespace {

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Case-insensitive comparison of [p, p + n) with a lower-case ASCII word.
bool equals_word(const unsigned char* p, std::size_t n, const char* word) noexcept {
    std::size_t i = 0;
    for (; word[i] != '\0'; ++i) {
        if (i == n) return false;
        unsigned char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return i == n;
}

}  // namespace

bool parse_coordinate_slow(const unsigned char* b, const unsigned char* e, float& out) noexcept {
    const unsigned char* p = b;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    const unsigned char* body = p;
    if (p == e) return false;

    if (!is_digit(*p) && *p != '.') {
        const std::size_t n = static_cast<std::size_t>(e - p);
        float v;
        if (equals_word(p, n, "inf") || equals_word(p, n, "infinity")) {
            v = std::numeric_limits<float>::infinity();
        } else if (equals_word(p, n, "nan")) {
            v = std::numeric_limits<float>::quiet_NaN();
        } else {
            return false;
        }
        out = negative ? -v : v;
        return true;
    }

    // Mantissa. `magnitude` tracks the decimal exponent of the first non-zero
    // digit; it only decides the direction of an out-of-range result.
    std::size_t digits = 0;
    bool point = false, nonzero = false;
    long long magnitude = 0;  // of the leading digit, before the exponent is added
    long long integer_digits = 0, leading_fraction_zeros = 0;
    for (; p < e; ++p) {
        if (is_digit(*p)) {
            ++digits;
            if (!point) {
                if (nonzero || *p != '0') {
                    nonzero = true;
                    ++integer_digits;
                }
            } else if (!nonzero) {
                if (*p == '0') {
                    ++leading_fraction_zeros;
                } else {
                    nonzero = true;
                }
            }
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    magnitude = integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);

    long long exponent = 0;
    if (p < e) {
        if (*p != 'e' && *p != 'E') return false;
        ++p;
        bool exp_negative = false;
        if (p < e && (*p == '+' || *p == '-')) {
            exp_negative = *p == '-';
            ++p;
        }
        if (p == e) return false;
        for (; p < e; ++p) {
            if (!is_digit(*p)) return false;
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
        }
        if (exp_negative) exponent = -exponent;
    }

    float v = 0.0f;
    const auto* first = reinterpret_cast<const char*>(body);
    const auto* last = reinterpret_cast<const char*>(e);
    const auto [ptr, ec] = std::from_chars(first, last, v, std::chars_format::general);
    if (ptr != last) return false;
    if (ec == std::errc::result_out_of_range) {
        // from_chars stores nothing here. A non-zero mantissa whose leading
        // digit sits at 10^(magnitude + exponent) is out of range either far
        // above the float range (>= 1e38) or far below it (< 1e-45).
        v = magnitude + exponent >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc{}) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

}  // namespace corvane
