// Python wrapper of the PDB reader.
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "pdb/reader.hpp"

namespace corvane::py {
namespace {
// The one parameter of parse_pdb; the count in kParsePdb has to match this array's length.
constexpr const char* kParams[] = {"path"};
constexpr Signature kParsePdb{"parse_pdb", kParams, 1};
}  // namespace

PyObject* parse_pdb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    // A failed bind or path conversion returns nullptr at once, so Python sees the call as failed.
    if (!bind(kParsePdb, args, nargs, kwnames, a)) return nullptr;
    const auto path = to_path(a[0], "path");
    if (!path) return nullptr;

    // The read runs with the GIL released, and the stop check it gets calls signal_raised, so the
    // reader can ask whether to give up.
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    // name only views path's storage, which lives until the function returns and so outlasts the
    // read.
    const std::string_view name = path->view;
    auto read = without_gil([&] { return pdb::read_pdb_file(name, stop); });
    if (!read) return raise(read.failure());
    pdb::ModelStack& stack = read.value();

    // (models, atoms, 3); a file without any point gives (0, 0, 3).
    const std::size_t dims[3] = {stack.models, stack.atoms, 3};
    // The array is created while the GIL is held; only the copy into it below runs without the
    // GIL.
    auto out = OutputArray::zeros(dims, Elem::F32);
    if (!out) return nullptr;
    float* dst = static_cast<float*>(out->data());
    const std::size_t count = out->count();
    // move_points is told how many floats dst holds, e.g. 60 for 2 models of 10 atoms.
    auto moved = without_gil([&] { return pdb::move_points(stack, dst, count); });
    if (!moved) return raise(moved.failure());
    // finish gives the array, and release hands its reference to the caller.
    return out->finish().release();
}

}  // namespace corvane::py
