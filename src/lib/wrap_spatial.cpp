// Python wrapper of the contact search.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/contact_args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "spatial/contacts.hpp"

namespace corvane::py {
namespace {
constexpr const char* kParams[] = {"target", "binder", "cutoff", "box_dims"};
constexpr Signature kContacts{"find_interface_contacts", kParams, 3};
constexpr const char* kParamsNp[] = {"target", "binder", "cutoff", "box_dims", "return_distances"};
constexpr Signature kContactsNp{"find_interface_contacts_np", kParamsNp, 3, 4};

// None (or an omitted argument) means open space; otherwise any sequence of
// exactly three numbers. false with an exception set.
bool to_box(PyObject* o, std::optional<spatial::Box>& box) {
    if (o == nullptr || o == Py_None) return true;
    if (!PySequence_Check(o)) {
        argument_type_error("box_dims", "expected None or a sequence of 3 numbers, got %s",
                            Py_TYPE(o)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        prefix_type_error("box_dims");
        return false;
    }
    if (n != 3) {
        raise(value_failure("expected a sequence of length 3 (got " + std::to_string(n) + ")"));
        return false;
    }
    float edge[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(o, i));
        if (!item) {
            prefix_type_error("box_dims");
            return false;
        }
        const std::optional<float> v = to_f32(item.get(), "box_dims");
        if (!v) return false;
        edge[i] = *v;
    }
    box = spatial::Box{edge[0], edge[1], edge[2]};
    return true;
}

// Takes `obj` as a two-dimensional coordinate array into an empty `slot`.
bool take_into(std::optional<InputArray>& slot, PyObject* obj, const char* param) {
    auto taken = InputArray::take(obj, 2, param);
    if (!taken) return false;
    slot.emplace(std::move(*taken));
    return true;
}

}  // namespace

bool convert_contact_args(PyObject* target, PyObject* binder, PyObject* cutoff,
                          PyObject* box_dims, ContactArgs& out) {
    // First pass, in parameter order, so that the first bad argument is the one reported.
    if (!take_into(out.target, target, "target")) return false;
    if (!take_into(out.binder, binder, "binder")) return false;
    const std::optional<float> c = to_f32(cutoff, "cutoff");
    if (!c) return false;
    out.cutoff = *c;
    if (!to_box(box_dims, out.box)) return false;
    // cutoff.__float__ and box_dims' __len__/__getitem__ are caller code that
    // may have reshaped either array or given it new storage. Take both again:
    // nothing runs between this check and the search.
    out.release_arrays();
    if (!take_into(out.target, target, "target")) return false;
    if (!take_into(out.binder, binder, "binder")) return false;
    out.target_view = out.target->view2();
    out.binder_view = out.binder->view2();
    return true;
}

namespace {

// Python ints for target indices, made on first use and shared by every tuple
// that names the same target.
class IndexCache {
public:
    explicit IndexCache(std::size_t n) : ints_(n, nullptr) {}
    IndexCache(const IndexCache&) = delete;
    IndexCache& operator=(const IndexCache&) = delete;
    ~IndexCache() {
        for (PyObject* o : ints_) Py_XDECREF(o);
    }
    // A borrowed reference, or nullptr with an exception set.
    PyObject* get(std::size_t i) {
        PyObject*& slot = ints_[i];
        if (slot == nullptr) slot = PyLong_FromSize_t(i);
        return slot;
    }

private:
    std::vector<PyObject*> ints_;
};

// list[tuple[int, int]] of (target, binder) in binder-major order, created in
// list order. A binder's int is made once for its run of tuples, a target's
// once for the call. Tuples of two ints can never be part of a reference
// cycle, so they are taken off the collector's list at once.
PyObject* contact_list(const spatial::ContactRuns& runs, std::size_t target_count) {
    const std::size_t total = runs.targets.size();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(total)));
    if (!list) return api_failed();
    if (total == 0) return list.release();
    IndexCache target_ints(target_count);
    std::size_t pos = 0;
    for (std::size_t j = 0; j < runs.ends.size(); ++j) {
        const std::size_t end = runs.ends[j];
        if (end == pos) continue;
        if (end < pos || end > total) return panic("contact runs out of order");
        Ref binder = Ref::steal(PyLong_FromSize_t(j));
        if (!binder) return api_failed();
        for (; pos < end; ++pos) {
            const std::size_t i = runs.targets[pos];
            if (i >= target_count) return panic("contact names a target out of range");
            PyObject* t = target_ints.get(i);
            if (t == nullptr) return api_failed();
            PyObject* pair = PyTuple_New(2);
            if (pair == nullptr) return api_failed();
            Py_INCREF(t);
            PyTuple_SET_ITEM(pair, 0, t);
            Py_INCREF(binder.get());
            PyTuple_SET_ITEM(pair, 1, binder.get());
            PyObject_GC_UnTrack(pair);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(pos), pair);
        }
    }
    if (pos != total) return panic("contact runs do not cover the contact list");
    return list.release();
}

}  // namespace

PyObject* find_interface_contacts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    PyObject* a[4];
    if (!bind(kContacts, args, nargs, kwnames, a)) return nullptr;
    ContactArgs in;
    if (!convert_contact_args(a[0], a[1], a[2], a[3], in)) return nullptr;

    const View2 tv = in.target_view, bv = in.binder_view;
    const float cutoff = in.cutoff;
    const std::optional<spatial::Box> box = in.box;
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    auto result =
        without_gil([&] { return spatial::find_contacts(tv, bv, cutoff, box, stop); });
    in.release_arrays();  // borrows end in reverse order, before the list is built
    if (!result) return raise(result.failure());
    return contact_list(result.value(), tv.rows);
}

// find_interface_contacts_np: the same search, answered as arrays. The search
// counts first (without the lock), the arrays are created at their final size
// (with it), and the second pass writes into them (without it again).
PyObject* find_interface_contacts_np(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    PyObject* a[5];
    if (!bind(kContactsNp, args, nargs, kwnames, a)) return nullptr;
    ContactArgs in;
    if (!convert_contact_args(a[0], a[1], a[2], a[3], in)) return nullptr;
    // A strict bool: nothing runs caller code between the checks above and the search.
    bool with_distances = false;
    if (a[4] != nullptr) {
        if (!PyBool_Check(a[4])) {
            argument_type_error("return_distances", "expected bool, got %s", Py_TYPE(a[4])->tp_name);
            return nullptr;
        }
        with_distances = a[4] == Py_True;
    }

    const View2 tv = in.target_view, bv = in.binder_view;
    const float cutoff = in.cutoff;
    const std::optional<spatial::Box> box = in.box;
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    auto search = without_gil([&]() -> Outcome<spatial::ContactSearch> {
        auto s = spatial::ContactSearch::prepare(tv, bv, cutoff, box);
        if (!s) return s;
        auto total = s.value().count(stop);
        if (!total) return std::move(total).failure();
        return s;
    });
    if (!search) return raise(search.failure());
    spatial::ContactSearch& s = search.value();
    const std::vector<std::uint64_t>& ends = s.ends();
    const std::size_t total = ends.empty() ? 0 : static_cast<std::size_t>(ends.back());

    // int32 indices while both sets have fewer than 2^31 rows.
    constexpr std::size_t kInt32Rows = std::size_t{1} << 31;
    const bool wide = tv.rows >= kInt32Rows || bv.rows >= kInt32Rows;
    const std::size_t pair_dims[2] = {total, 2};
    auto pairs = OutputArray::zeros(pair_dims, wide ? Elem::I64 : Elem::I32);
    if (!pairs) return nullptr;
    const std::size_t dist_dims[1] = {with_distances ? total : 0};
    auto distances = OutputArray::zeros(dist_dims, Elem::F32);  // empty when not asked for
    if (!distances) return nullptr;
    float* const dist = with_distances ? static_cast<float*>(distances->data()) : nullptr;
    void* const out = pairs->data();
    auto filled = without_gil([&] {
        return wide ? s.fill(static_cast<std::int64_t*>(out), true, dist, stop)
                    : s.fill(static_cast<std::int32_t*>(out), true, dist, stop);
    });
    in.release_arrays();
    if (!filled) return raise(filled.failure());
    Ref pair_array = pairs->finish();
    if (!with_distances) return pair_array.release();
    Ref dist_array = distances->finish();
    PyObject* result = PyTuple_Pack(2, pair_array.get(), dist_array.get());
    if (result == nullptr) return api_failed();
    return result;
}

}  // namespace corvane::py
