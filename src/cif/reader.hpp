// Reader of the atoms of a PDBx/mmCIF file: the _atom_site category of the
// first data block, into an AtomTable.
//
// The whole first data block is tokenized (see lexer.hpp) and checked; only
// _atom_site values are kept, and later data blocks are not read. Items of
// _atom_site may come in any order, as a loop or, for a single atom, as
// tag-value pairs. Column mapping (auth_* falls back to label_* when missing,
// ? or .):
//   coord          Cartn_x, Cartn_y, Cartn_z (required; a value that is not a
//                  number is an error naming its line)
//   atom_id        id
//   atom_name      auth_atom_id, label_atom_id
//   altloc_id      label_alt_id
//   res_name       auth_comp_id, label_comp_id
//   chain_id       auth_asym_id, label_asym_id
//   res_id         auth_seq_id, label_seq_id
//   ins_code       pdbx_PDB_ins_code
//   occupancy      occupancy
//   b_factor       B_iso_or_equiv
//   element        type_symbol, upper-cased
//   charge         pdbx_formal_charge
//   hetero         group_PDB is HETATM
//   label_asym_id, label_seq_id, label_entity_id: the items of those names
//   models         pdbx_PDB_model_num: consecutive rows with the same value
//                  form one model; without the item, one model numbered 1.
// Numbers follow the coordinate grammar of common/number.hpp; a trailing
// standard uncertainty in parentheses, as in 1.5(2), is dropped. Unknown (?),
// not applicable (.) and unreadable values take the AtomTable defaults. A
// quoted value is text, so '?' is the text "?"; quoted values are trimmed.
#pragma once

#include <cstddef>
#include <string_view>

#include "cif/lexer.hpp"
#include "common/byte_source.hpp"
#include "common/atom_table.hpp"
#include "common/outcome.hpp"
#include "common/stop.hpp"

namespace corvane::cif {

// Which models to read: 0 every model (annotations from the first), k > 0
// the k-th model in file order, k < 0 the |k|-th counting from the end.
struct ReadOptions {
    long long model = 0;
    std::size_t first_line = 1;  // line number of the first byte fill delivers
};

// Reads from `fill` (see lexer.hpp). Syntax errors, a missing _atom_site,
// models of differing sizes and an out-of-range model are Value failures.
Outcome<AtomTable> read_cif(Fill fill, const ReadOptions& options);

// read_cif over `fill`, which reads from `source` (after bytes of it read
// earlier, perhaps). When the text fails to parse, the rest of a regular
// file is read, and a fault of the file (damaged compressed data) is
// reported instead.
Outcome<AtomTable> read_cif_from(ByteSource& source, Fill fill, const ReadOptions& options);

// The same over a file (File failures for the file errors; `stop` is asked
// every 32 MiB) and over bytes in memory, delivered at most `max_read` at a time.
Outcome<AtomTable> read_cif_file(std::string_view path, const ReadOptions& options,
                                 const StopCheck& stop = {});
Outcome<AtomTable> read_cif_bytes(std::string_view data, const ReadOptions& options = {},
                                  std::size_t max_read = 1 << 16);

}  // namespace corvane::cif
