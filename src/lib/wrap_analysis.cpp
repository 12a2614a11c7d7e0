// Python wrappers of the structural measures.
#include "analysis/kabsch.hpp"
#include "analysis/measures.hpp"
#include "analysis/rmsf.hpp"
#include "analysis/trajectory.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/results.hpp"

namespace corvane::py {
namespace {

// Each list holds the names that bind fills, one slot per name; a slot stays nullptr when its
// argument is omitted.
constexpr const char* kCoords[] = {"coords"};
constexpr const char* kPair[] = {"coords1", "coords2"};
constexpr const char* kTrajectory[] = {"trajectory"};

constexpr Signature kRg{"calculate_rg", kCoords, 1};
constexpr Signature kRmsdRaw{"calculate_rmsd_raw", kPair, 2};
constexpr Signature kRmsdKabsch{"calculate_rmsd_kabsch", kPair, 2};
constexpr Signature kRmsf{"calculate_rmsf", kTrajectory, 1};
constexpr const char* kSuperposeParams[] = {"trajectory", "reference", "fit_indices", "rmsd_indices",
                                            "fitted"};
// superpose_trajectory binds into five slots: a[0] is the trajectory, a[1] the reference, a[2] and
// a[3] the index lists, and a[4] the fitted flag.
constexpr Signature kSuperpose{"superpose_trajectory", kSuperposeParams, 2, 2};

// None (or omitted) for every atom, else the checked indices.
bool optional_indices(PyObject* o, const char* param, std::size_t atoms,
                      std::vector<std::size_t>& out) {
    // Leaving out untouched keeps it empty, and the callers treat an empty vector as every atom.
    if (o == nullptr || o == Py_None) return true;
    // take_indices checks each index against atoms; on failure an exception is already set, so
    // returning false is enough.
    auto idx = take_indices(o, param, atoms);
    if (!idx) return false;
    out = std::move(*idx);
    return true;
}

// The two-set measures: convert coords1, then coords2, and run the routine
// without the interpreter lock.
template <Outcome<float> (*Routine)(const View2&, const View2&)>
PyObject* pair_measure(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    PyObject* a[2];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    // c1 and c2 stay in scope for the whole call, so the views taken below still have their arrays
    // behind them after the lock is released.
    auto c1 = InputArray::take(a[0], 2, "coords1");
    if (!c1) return nullptr;
    auto c2 = InputArray::take(a[1], 2, "coords2");
    if (!c2) return nullptr;
    const View2 v1 = c1->view2(), v2 = c2->view2();
    // Routine is a template argument, so each wrapper is its own instantiation with a direct call
    // and no function pointer.
    auto result = without_gil([&] { return Routine(v1, v2); });
    // A failed Outcome becomes the Python exception that raise returns.
    if (!result) return raise(result.failure());
    return box_float(result.value());
}

}  // namespace

// coords must be a two-dimensional array; the radius of gyration comes back as a Python float.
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

// Identical to calculate_rmsd_kabsch except for the routine and the signature name.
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
    // The trajectory must be three-dimensional; the float results come back as a Python list, not
    // an array.
    auto trajectory = InputArray::take(a[0], 3, "trajectory");
    if (!trajectory) return nullptr;
    const View3 view = trajectory->view3();
    auto result = without_gil([&] { return analysis::rmsf(view); });
    if (!result) return raise(result.failure());
    return list_of_floats(result.value());
}

}  // namespace corvane::py

namespace corvane::py {

// Returns a float32 series with one RMSD per frame (n0 values); when fitted is true it returns the
// tuple (series, frames) instead, with frames shaped (n0, n1, 3).
PyObject* superpose_trajectory(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* a[5];
    if (!bind(kSuperpose, args, nargs, kwnames, a)) return nullptr;
    // The flag first: its truth test may run Python code, which must not
    // reshape arrays after they have been checked.
    bool fitted = false;
    if (a[4] != nullptr) {
        const int truth = PyObject_IsTrue(a[4]);
        if (truth < 0) return nullptr;
        fitted = truth != 0;
    }
    auto trajectory = InputArray::take(a[0], 3, "trajectory");
    if (!trajectory) return nullptr;
    auto reference = InputArray::take(a[1], 2, "reference");
    if (!reference) return nullptr;
    const View3 tv = trajectory->view3();
    const View2 rv = reference->view2();
    std::vector<std::size_t> fit_idx, rmsd_idx;
    // Indices are bounded by the trajectory's atom count n1; when the atom counts differ, both
    // lists stay empty and are not checked here.
    if (tv.n1 == rv.rows) {  // otherwise the shape error below comes first
        if (!optional_indices(a[2], "fit_indices", tv.n1, fit_idx)) return nullptr;
        if (!optional_indices(a[3], "rmsd_indices", tv.n1, rmsd_idx)) return nullptr;
    }
    const analysis::TrajectoryFit job{tv, rv, fit_idx, rmsd_idx};

    // Both outputs are allocated while the lock is held, before the lock-free call, and are filled
    // in place through raw float pointers.
    const std::size_t rmsd_dims[1] = {tv.n0};
    auto rmsd = OutputArray::zeros(rmsd_dims, Elem::F32);
    if (!rmsd) return nullptr;
    const std::size_t frame_dims[3] = {tv.n0, tv.n1, 3};
    // Without fitted, no frame buffer exists and fit_trajectory receives nullptr for it.
    std::optional<OutputArray> frames =
        fitted ? OutputArray::zeros(frame_dims, Elem::F32) : std::optional<OutputArray>{};
    if (fitted && !frames) return nullptr;
    float* rmsd_out = static_cast<float*>(rmsd->data());
    float* frames_out = frames ? static_cast<float*>(frames->data()) : nullptr;
    // fit_trajectory polls signal_raised through this check, so a raised signal can stop a long
    // fit.
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    auto done = without_gil([&] { return analysis::fit_trajectory(job, rmsd_out, frames_out, stop); });
    if (!done) return raise(done.failure());
    // finish hands back an owning Ref; when fitted is false only the series is returned and frames
    // was never created.
    Ref series = rmsd->finish();
    if (!fitted) return series.release();
    Ref moved = frames->finish();
    // PyTuple_Pack takes its own references, so series and moved can drop theirs on return whether
    // or not packing succeeds.
    PyObject* pair = PyTuple_Pack(2, series.get(), moved.get());
    return pair != nullptr ? pair : api_failed();
}

}  // namespace corvane::py
