// The Python-facing functions of the module, one wrapper per routine. Each has
// the vector-call-with-keywords signature and is installed through guarded<>.
#pragma once

#include "lib/pyref.hpp"

namespace corvane::py {

#define CORVANE_FASTCALL(name) \
    PyObject* name(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

CORVANE_FASTCALL(parse_pdb);
CORVANE_FASTCALL(calculate_rg);
CORVANE_FASTCALL(calculate_rmsd_raw);
CORVANE_FASTCALL(calculate_rmsd_kabsch);
CORVANE_FASTCALL(calculate_rmsf);
CORVANE_FASTCALL(superpose_trajectory);
CORVANE_FASTCALL(find_interface_contacts);
CORVANE_FASTCALL(find_interface_contacts_np);
CORVANE_FASTCALL(parse_a3m);
CORVANE_FASTCALL(parse_a3m_file);
CORVANE_FASTCALL(parse_stockholm);
CORVANE_FASTCALL(parse_stockholm_file);
CORVANE_FASTCALL(parse_structure);
CORVANE_FASTCALL(msa_features);

#undef CORVANE_FASTCALL

// Creates the class object Msa (once per process); nullptr with an exception set.
PyObject* create_msa_type();

// Creates the class object Structure (once per process); nullptr with an exception set.
PyObject* create_structure_type();

}  // namespace corvane::py
