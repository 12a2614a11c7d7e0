// Telling the two structure formats apart by their content: a PDBx/mmCIF
// file's first line that is neither blank nor a comment (first non-blank
// character '#') starts with "data_" in any letter case, after any leading
// blanks. Anything else, an empty file included, is read as PDB.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/outcome.hpp"
#include "common/stop.hpp"

namespace corvane {

enum class StructureFormat { Pdb, Cif };

// Incremental form: feed the bytes in order until decided().
class FormatSniffer {
public:
    void feed(const char* p, std::size_t n) noexcept;
    bool decided() const noexcept { return state_ == State::Done; }
    // The answer so far; at the end of the data an undecided file is PDB.
    StructureFormat format() const noexcept { return cif_ ? StructureFormat::Cif : StructureFormat::Pdb; }

private:
    enum class State { Leading, Comment, Word, Done };
    State state_ = State::Leading;
    std::size_t matched_ = 0;  // bytes of "data_" matched in State::Word
    bool cif_ = false;
};

// Reads the start of the file at `path` (decompressed when it is gzip), as
// far as it takes to decide.
Outcome<StructureFormat> detect_structure_format(std::string_view path, const StopCheck& stop = {});

}  // namespace corvane
