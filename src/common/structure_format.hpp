// Telling the two structure formats apart by their content: a PDBx/mmCIF
// file's first line that is neither blank nor a comment (first non-blank
// character '#') starts with "data_" in any letter case, after any leading
// blanks. Anything else, an empty file included, is read as PDB.
#pragma once

#include <cstddef>
#include <string>

#include "common/byte_source.hpp"
#include "common/fill.hpp"
#include "common/outcome.hpp"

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

// A byte source whose start has been read to tell the format, and that hands
// those bytes out again before the rest, so that one pass reads any input,
// a pipe included.
class SniffedSource {
public:
    explicit SniffedSource(ByteSource& source) noexcept : source_(source) {}
    // Reads as far as it takes to decide (the whole data when it is all
    // blank lines and comments).
    Outcome<StructureFormat> sniff();
    // The bytes from the start: those read by sniff(), then the rest.
    Fill fill() noexcept;

private:
    long read(char* dst, std::size_t cap);

    ByteSource& source_;
    std::string head_;
    std::size_t given_ = 0;  // of head_
};

}  // namespace corvane
