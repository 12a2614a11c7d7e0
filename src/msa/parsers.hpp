// A3M and Stockholm alignment parsers. Every text yields a record, except A3M
// input whose rows have different numbers of match columns (ValueError).
// The file variants stream the file: only the lines that are kept are stored.
// They ask `stop` after every 32 MiB read (and when a signal interrupts a
// blocking open or read), and end with a Stopped failure when it says stop.
#pragma once

#include <string_view>

#include "common/outcome.hpp"
#include "common/stop.hpp"
#include "msa/record.hpp"

namespace corvane::msa {

Outcome<MsaRecord> parse_a3m(std::string_view text);
Outcome<MsaRecord> parse_a3m_file(std::string_view path, const StopCheck& stop = {});

Outcome<MsaRecord> parse_stockholm(std::string_view text);
Outcome<MsaRecord> parse_stockholm_file(std::string_view path, const StopCheck& stop = {});

}  // namespace corvane::msa
