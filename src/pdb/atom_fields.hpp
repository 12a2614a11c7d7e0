// Annotation fields of ATOM and HETATM records: integers (plain and
// hybrid-36), formal charges, element symbols. Every function reads a field
// that has already been cut out of the record and trimmed, and tells an
// unreadable field apart so the caller can store its blank default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::pdb {

// A decimal integer, optionally signed, that fits in int32; or, when the
// field is exactly `width` characters starting with a letter, a hybrid-36
// number of that width: upper case A000..ZZZZ continue after 10^width - 1
// (A0000 is 100000 for width 5, A000 is 10000 for width 4), lower case
// continue after the upper-case range. Case may not mix. nullopt: unreadable.
std::optional<std::int32_t> parse_hybrid36(std::string_view field, std::size_t width) noexcept;

// A decimal integer with an optional sign that fits in int32.
std::optional<std::int32_t> parse_int(std::string_view field) noexcept;

// A formal charge: "2+", "1-", "+2", "-1", a lone digit ("0", "2"), or blank
// (0). nullopt: unreadable.
std::optional<std::int8_t> parse_charge(std::string_view field) noexcept;

// The element inferred from the 4-byte atom name field (columns 13-16, not
// trimmed) when the element columns are blank, written upper case into
// out[0..2); returns its length (0 when nothing fits):
//   - column 13 blank or a digit: the first letter after it (" CA " is C,
//     "1HG1" is H);
//   - column 13 a letter: in a HETATM record, columns 13-14 when they name a
//     two-letter element that does not start with H ("FE", "ZN", "CL");
//     otherwise column 13 alone ("HG21" is H, "CA" in an ATOM record is C).
std::size_t infer_element(const char* name4, bool hetero, char* out) noexcept;

}  // namespace corvane::pdb
