/*
 * Parses already cut and trimmed annotation fields of atom records: decimal or hybrid-36 integers,
 * formal charges, and an element symbol inferred from the raw atom name. Character tests are plain
 * ASCII range checks, so results never depend on the locale. parse_hybrid36 hands any field that
 * does not start with a letter to parse_int.
 */
#include "pdb/atom_fields.hpp"

#include <cstring>

namespace corvane::pdb {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
bool is_letter(char c) noexcept { return is_upper(c) || is_lower(c); }
char upper(char c) noexcept { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Two-letter element symbols, upper case, in atomic number order.
constexpr const char* kTwoLetter[] = {
    "HE", "LI", "BE", "NE", "NA", "MG", "AL", "SI", "CL", "AR", "CA", "SC", "TI", "CR", "MN",
    "FE", "CO", "NI", "CU", "ZN", "GA", "GE", "AS", "SE", "BR", "KR", "RB", "SR", "ZR", "NB",
    "MO", "TC", "RU", "RH", "PD", "AG", "CD", "IN", "SN", "SB", "TE", "XE", "CS", "BA", "LA",
    "CE", "PR", "ND", "PM", "SM", "EU", "GD", "TB", "DY", "HO", "ER", "TM", "YB", "LU", "HF",
    "TA", "RE", "OS", "IR", "PT", "AU", "HG", "TL", "PB", "BI", "PO", "AT", "RN", "FR", "RA",
    "AC", "TH", "PA", "NP", "PU", "AM", "CM", "BK", "CF", "ES", "FM", "MD", "NO", "LR", "RF",
    "DB", "SG", "BH", "HS", "MT", "DS", "RG", "CN", "NH", "FL", "MC", "LV", "TS", "OG",
};

// Linear scan of the table comparing exact bytes, so both characters must already be upper case.
bool is_two_letter_element(char a, char b) noexcept {
    for (const char* e : kTwoLetter) {
        if (e[0] == a && e[1] == b) return true;
    }
    return false;
}

}  // namespace

std::optional<std::int32_t> parse_int(std::string_view f) noexcept {
    std::size_t i = 0;
    bool negative = false;
    if (i < f.size() && (f[i] == '-' || f[i] == '+')) negative = f[i++] == '-';
    if (i == f.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < f.size(); ++i) {
        if (!is_digit(f[i])) return std::nullopt;
        v = v * 10 + (f[i] - '0');
        // Capping at 2^31 keeps the int64 from overflowing on long digit runs; 2^31 itself passes
        // so that "-2147483648" reaches the range check below.
        if (v > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<std::int32_t> parse_hybrid36(std::string_view f, std::size_t width) noexcept {
    // Blank, digit or sign first means a plain decimal, so short serials like "  42" never need
    // the exact width.
    if (f.empty() || !is_letter(f[0])) return parse_int(f);
    if (f.size() != width) return std::nullopt;
    const bool up = is_upper(f[0]);
    std::int64_t v = 0;
    for (char c : f) {
        int d;
        if (is_digit(c)) {
            d = c - '0';
        } else if (up ? is_upper(c) : is_lower(c)) {
            d = (up ? c - 'A' : c - 'a') + 10;
        } else {
            return std::nullopt;
        }
        v = v * 36 + d;
    }
    std::int64_t p36 = 1, p10 = 1;
    for (std::size_t k = 1; k < width; ++k) p36 *= 36;
    for (std::size_t k = 0; k < width; ++k) p10 *= 10;
    // Width 4, "A000": digits give 10*36^3 = 466560, minus 466560, plus 10^4, so 10000. "a000"
    // adds 26*36^3 = 1213056, giving 1223056, one past "ZZZZ".
    v = v - 10 * p36 + p10;
    if (!up) v += 26 * p36;
    if (v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::optional<std::int8_t> parse_charge(std::string_view f) noexcept {
    if (f.empty()) return std::int8_t{0};
    if (f.size() == 1) {
        // A lone digit is taken as a positive charge.
        if (is_digit(f[0])) return static_cast<std::int8_t>(f[0] - '0');
        return std::nullopt;
    }
    if (f.size() != 2) return std::nullopt;
    char digit, sign;
    // Digit and sign are accepted in either order, so "2-" and "-2" both give -2.
    if (is_digit(f[0]) && (f[1] == '+' || f[1] == '-')) {
        digit = f[0], sign = f[1];
    } else if (is_digit(f[1]) && (f[0] == '+' || f[0] == '-')) {
        digit = f[1], sign = f[0];
    } else {
        return std::nullopt;
    }
    const int v = digit - '0';
    return static_cast<std::int8_t>(sign == '-' ? -v : v);
}

std::size_t infer_element(const char* name, bool hetero, char* out) noexcept {
    // Reads name[0..3], so the caller must pass all four untrimmed bytes; a letter is searched
    // only among the last three.
    if (name[0] == ' ' || is_digit(name[0])) {
        for (int i = 1; i < 4; ++i) {
            if (is_letter(name[i])) {
                out[0] = upper(name[i]);
                return 1;
            }
            if (name[i] != ' ' && !is_digit(name[i])) return 0;
        }
        return 0;
    }
    if (!is_letter(name[0])) return 0;
    const char a = upper(name[0]);
    // Names starting with H stay hydrogen, so "HG21" is never read as mercury.
    if (hetero && a != 'H' && is_letter(name[1])) {
        const char b = upper(name[1]);
        if (is_two_letter_element(a, b)) {
            out[0] = a;
            out[1] = b;
            return 2;
        }
    }
    out[0] = a;
    return 1;
}

}  // namespace corvane::pdb
