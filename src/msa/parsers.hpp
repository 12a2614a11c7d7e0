// A3M and Stockholm alignment parsers. Every text yields a record, except A3M
// input whose rows have different numbers of match columns (ValueError).
// The file variants stream the file: only the lines that are kept are stored,
// and only the first max_rows rows are kept (the A3M reader stops reading
// there; the Stockholm reader reads on, as later blocks add to kept rows).
// Every parser asks `stop` after every 32 MiB of input and between batches of
// row conversion (the file variants also when a signal interrupts a blocking
// open or read), and ends with a Stopped failure when it says stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/outcome.hpp"
#include "common/stop.hpp"
#include "msa/record.hpp"

namespace corvane::msa {

inline constexpr std::size_t kAllRows = SIZE_MAX;

Outcome<MsaRecord> parse_a3m(std::string_view text, const StopCheck& stop = {});
Outcome<MsaRecord> parse_a3m_file(std::string_view path, std::size_t max_rows = kAllRows,
                                  const StopCheck& stop = {});

Outcome<MsaRecord> parse_stockholm(std::string_view text, const StopCheck& stop = {});
Outcome<MsaRecord> parse_stockholm_file(std::string_view path, std::size_t max_rows = kAllRows,
                                        const StopCheck& stop = {});

}  // namespace corvane::msa
