// Python wrappers of the structural measures.
#include "analysis/kabsch.hpp"
#include "analysis/measures.hpp"
#include "analysis/rmsf.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/results.hpp"

namespace corvane::py {
namespace {

constexpr const char* kCoords[] = {"coords"};
constexpr const char* kPair[] = {"coords1", "coords2"};
constexpr const char* kTrajectory[] = {"trajectory"};

constexpr Signature kRg{"calculate_rg", kCoords, 1};
constexpr Signature kRmsdRaw{"calculate_rmsd_raw", kPair, 2};
constexpr Signature kRmsdKabsch{"calculate_rmsd_kabsch", kPair, 2};
constexpr Signature kRmsf{"calculate_rmsf", kTrajectory, 1};

// The two-set measures: convert coords1, then coords2, and run the routine
// without the interpreter lock.
template <Outcome<float> (*Routine)(const View2&, const View2&)>
PyObject* pair_measure(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    PyObject* a[2];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    auto c1 = InputArray::take(a[0], 2, "coords1");
    if (!c1) return nullptr;
    auto c2 = InputArray::take(a[1], 2, "coords2");
    if (!c2) return nullptr;
    const View2 v1 = c1->view2(), v2 = c2->view2();
    auto result = without_gil([&] { return Routine(v1, v2); });
    if (!result) return raise(result.failure());
    return box_float(result.value());
}

}  // namespace

PyObject* calculate_rg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kRg, args, nargs, kwnames, a)) return nullptr;
    auto coords = InputArray::take(a[0], 2, "coords");
    if (!coords) return nullptr;
    const View2 view = coords->view2();
    auto result = without_gil([&] { return analysis::radius_of_gyration(view); });
    if (!result) return raise(result.failure());
    return box_float(result.value());
}

PyObject* calculate_rmsd_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pair_measure<analysis::rmsd_raw>(kRmsdRaw, args, nargs, kwnames);
}

PyObject* calculate_rmsd_kabsch(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return pair_measure<analysis::rmsd_kabsch>(kRmsdKabsch, args, nargs, kwnames);
}

PyObject* calculate_rmsf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kRmsf, args, nargs, kwnames, a)) return nullptr;
    auto trajectory = InputArray::take(a[0], 3, "trajectory");
    if (!trajectory) return nullptr;
    const View3 view = trajectory->view3();
    auto result = without_gil([&] { return analysis::rmsf(view); });
    if (!result) return raise(result.failure());
    return list_of_floats(result.value());
}

}  // namespace corvane::py
