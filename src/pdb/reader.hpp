// Reader of atomic coordinates from fixed-column PDB text.
//
// The text is streamed through an 8192-byte buffer one line at a time; only
// the coordinates of ATOM and HETATM records are kept, grouped into models by
// MODEL and ENDMDL records. Lines end at LF, with one CR before it belonging
// to the line end, and every line must be valid UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/atom_table.hpp"
#include "common/fill.hpp"
#include "common/outcome.hpp"
#include "common/stop.hpp"
#include "pdb/points.hpp"

namespace corvane::pdb {

// Every model of a file, each holding the same number of points.
struct ModelStack {
    std::size_t models = 0;  // models that received at least one point
    std::size_t atoms = 0;   // points per model
    PointStore points;       // models * atoms points, model by model, in file order
};

// Reads the PDB file at `path` (UTF-8). File errors come back as File
// failures; models with differing atom counts as a Value failure naming the
// first model that differs. `stop` is asked after every 32 MiB read; when it
// says stop, the read ends with a Stopped failure.
Outcome<ModelStack> read_pdb_file(std::string_view path, const StopCheck& stop = {});

// The same reader over bytes in memory, handed over at most `max_read` bytes
// at a time (at least 1) the way a file may deliver them in short reads.
Outcome<ModelStack> read_pdb_bytes(std::string_view data, std::size_t max_read = 8192);

// Reads the atoms of the PDB file at `path` with their annotations, through
// the same line pass and record rules as read_pdb_file: every point that
// read_pdb_file keeps is an atom here, and nothing else is. `model` 0 reads
// every model (annotations from the first; differing atom counts are a Value
// failure); k > 0 reads only the k-th model, k < 0 the k-th from the end
// (which takes a first pass to count the models); a model out of range is a
// Value failure. Blank, missing and unreadable fields take the kBlank*
// defaults of atom_table.hpp.
Outcome<AtomTable> read_structure_file(std::string_view path, long long model,
                                       const StopCheck& stop = {});
// The same in one pass over bytes from `fill`, such as a pipe: a negative
// `model` is a Value failure here.
Outcome<AtomTable> read_structure_fill(const Fill& fill, long long model);
Outcome<AtomTable> read_structure_bytes(std::string_view data, long long model,
                                        std::size_t max_read = 8192);

// Moves the points into `dst`, which holds `count` floats laid out as
// (models, atoms, 3) in C order. Returns the number of floats written, or an
// internal failure when `count` does not match the stack.
Outcome<std::size_t> move_points(ModelStack& stack, float* dst, std::size_t count);

}  // namespace corvane::pdb
