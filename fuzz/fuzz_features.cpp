// libFuzzer target: the featuriser on the A3M record of arbitrary bytes (twice over).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "msa/features.hpp"
#include "msa/parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::msa;
    if (size == 0) return 0;
    // The first byte packs the options: its low two bits pick one of four alphabets, bit 2 sets
    // the flag, and the top five bits give max_rows from 0 to 31. For example, 45 gives alphabet
    // 1, the flag on and max_rows 5.
    const FeatureOptions options{static_cast<Alphabet>(data[0] % 4), (data[0] & 4) != 0, std::size_t{data[0]} >> 3};
    auto parsed = parse_a3m(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    if (!parsed) return 0;
    // The one parsed record is passed twice, so planning and filling work on two MSAs at once.
    const MsaRecord* msas[2] = {&parsed.value(), &parsed.value()};
    auto plan = plan_features(msas, options);
    if (!plan) return 0;
    const std::size_t n = plan.value().rows.size(), cols = plan.value().cols;
    // A plan that succeeds must keep at least one row, and no more than max_rows when that is
    // nonzero.
    if (n == 0 || (options.max_rows != 0 && n > options.max_rows)) std::abort();
    std::vector<std::int32_t> codes(n * cols), deletions(n * cols);
    std::vector<SpeciesCode> species(n);
    if (!fill_features(msas, plan.value(), options.alphabet, codes.data(), deletions.data(), species.data())) return 0;
    // Every filled code must lie in 0..30, and every species code's top byte must be at most 5.
    for (std::int32_t c : codes) if (c < 0 || c > 30) std::abort();
    for (SpeciesCode s : species) if ((s >> 56) > 5) std::abort();
    return 0;
}
