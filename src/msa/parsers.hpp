// A3M and Stockholm alignment parsers. Every text yields a record, except A3M
// input whose rows have different numbers of match columns (ValueError).
// The file variants stream the file: only the lines that are kept are stored.
#pragma once

#include <string_view>

#include "common/outcome.hpp"
#include "msa/record.hpp"

namespace corvane::msa {

Outcome<MsaRecord> parse_a3m(std::string_view text);
Outcome<MsaRecord> parse_a3m_file(std::string_view path);

Outcome<MsaRecord> parse_stockholm(std::string_view text);
Outcome<MsaRecord> parse_stockholm_file(std::string_view path);

}  // namespace corvane::msa
