// libFuzzer target: the A3M parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "msa/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = corvane::msa::parse_a3m(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result) return 0;  // ragged rows are refused
    const auto& r = result.value();
    if (r.counts.size() != r.rows * r.cols || r.sequences.size() != r.rows || r.descriptions.size() != r.rows) std::abort();
    return 0;
}
