// Python wrapper of the PDB reader.
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"

namespace corvane::py {
namespace {
constexpr const char* kParams[] = {"path"};
constexpr Signature kParsePdb{"parse_pdb", kParams, 1};
}  // namespace

PyObject* parse_pdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kParsePdb, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("parse_pdb");
}

}  // namespace corvane::py
