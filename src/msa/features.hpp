// Model input features from one or more alignments of the same query: the
// residue codes, the deletion counts and a species code per row, with rows
// taken MSA after MSA, optionally without repeated sequences and capped.
//
// Two steps, so that the caller can create the result arrays at their final
// size in between: plan_features picks the rows and checks their shapes,
// fill_features writes every output row (on the worker pool for large jobs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/outcome.hpp"
#include "common/stop.hpp"
#include "msa/record.hpp"

namespace corvane::msa {

enum class Alphabet : std::uint8_t {
    HHblits,     // 20 amino acids in one-letter order, X/J/O 20, gap 21
    Af3Protein,  // 20 amino acids in three-letter order, X/J/O 20, gap 21
    Af3Rna,      // A G C U 22..25, other letters 30, gap 21
    Af3Dna,      // A G C T 26..29, other letters 30, gap 21
};

struct FeatureOptions {
    Alphabet alphabet = Alphabet::HHblits;
    bool dedup = true;
    std::size_t max_rows = 0;  // 0: no limit
};

struct RowRef {
    std::uint32_t msa;
    std::uint32_t row;
};

struct FeaturePlan {
    std::vector<RowRef> rows;  // the rows of the result, in order
    std::size_t cols = 0;      // length of the first MSA's first sequence, in characters
};

// Picks the result rows and checks them: every MSA must have a row, every
// picked row's sequence and deletion row must have `cols` entries. A failure
// names the first bad picked row (0-based MSA, row and column).
Outcome<FeaturePlan> plan_features(std::span<const MsaRecord* const> msas,
                                   const FeatureOptions& options);

// Species identifier of a description, packed: byte 7 is the length (0 when
// there is none), bytes 0..4 the ASCII characters.
using SpeciesCode = std::uint64_t;
SpeciesCode species_code(std::string_view description);

// Writes plan.rows.size() rows of `plan.cols` residue codes and deletion
// counts, and one species code per row. Fails on the first row (in result
// order) holding a character outside the alphabet. `stop` is asked now and
// then while the rows are encoded on the worker pool.
Outcome<bool> fill_features(std::span<const MsaRecord* const> msas, const FeaturePlan& plan,
                            Alphabet alphabet, std::int32_t* codes, std::int32_t* deletions,
                            SpeciesCode* species, const StopCheck& stop = {});

}  // namespace corvane::msa
