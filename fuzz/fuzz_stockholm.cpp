// libFuzzer target: the Stockholm parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "msa/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto result = corvane::msa::parse_stockholm(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!result) std::abort();  // every text yields a record
    const auto& r = result.value();
    if (r.counts.size() != r.rows * r.cols || r.sequences.size() != r.rows || r.descriptions.size() != r.rows) std::abort();
    return 0;
}
