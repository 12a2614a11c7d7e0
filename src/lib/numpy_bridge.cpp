// The only translation unit that includes NumPy's headers.
#include "lib/numpy_bridge.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/compat.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"

namespace corvane::py {
namespace {

// numpy_ready checks this first, so NumPy's import runs only until it first succeeds; a failed
// attempt leaves it false and the next call tries again.
bool g_numpy_loaded = false;            // set only after the whole import succeeded
// take compares array descriptors with this pointer as a fast path before PyArray_EquivTypes; the
// reference from PyArray_DescrFromType is never dropped.
PyArray_Descr* g_float_descr = nullptr;  // the native float32 descriptor, kept for the process

// Process-wide borrow registry. Every operation on it runs with the
// interpreter lock held, which serialises access.
struct Borrow {
    std::uintptr_t lo, hi;  // byte range [lo, hi) of the array's elements
    // Ids start at 1 and only grow, so 0 can mean "no borrow" in InputArray and OutputArray and
    // can serve as the failure result of acquire.
    std::uint64_t id;
    // Shared borrows (inputs) coexist with each other; an exclusive one (an output being filled)
    // conflicts with any overlapping borrow.
    bool exclusive;
};
std::vector<Borrow> g_borrows;
std::uint64_t g_next_borrow = 1;

struct ByteRange {
    std::uintptr_t lo, hi;
};

// Finds the lowest and highest byte any element can occupy. Per axis it adds (extent − 1) × stride
// to lo when negative and to hi otherwise, then adds one item at the top. For dims (3, 4) and
// strides (16, 4) with float32, hi = 2·16 + 3·4 = 44, giving [base, base + 48); a reversed 1-D
// array of 5 with stride −4 gives [base − 16, base + 4).
ByteRange extent_of(PyArrayObject* a) {
    const int nd = PyArray_NDIM(a);
    const npy_intp* dims = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    std::intptr_t lo = 0, hi = 0;
    for (int d = 0; d < nd; ++d) {
        if (dims[d] == 0) return {0, 0};  // no elements: overlaps nothing
        const std::intptr_t span = static_cast<std::intptr_t>(dims[d] - 1) * strides[d];
        if (span < 0) lo += span; else hi += span;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
    return {base + static_cast<std::uintptr_t>(lo),
            base + static_cast<std::uintptr_t>(hi) + static_cast<std::uintptr_t>(PyArray_ITEMSIZE(a))};
}

// An empty range r never overlaps anything, so zero-element arrays take no part in conflicts.
bool overlaps(const Borrow& b, ByteRange r) { return r.lo < r.hi && b.lo < r.hi && r.lo < b.hi; }

// 0 with PanicException set when an exclusive borrow of overlapping memory is held.
std::uint64_t acquire(ByteRange r, bool exclusive) {
    // Linear scan of all live borrows: a shared request fails only against an exclusive holder,
    // while an exclusive request fails against any overlapping holder.
    for (const Borrow& b : g_borrows) {
        if ((exclusive || b.exclusive) && overlaps(b, r)) {
            panic("Already mutably borrowed");
            return 0;
        }
    }
    // The id is stored together with the range so that release can find the entry.
    const std::uint64_t id = g_next_borrow++;
    g_borrows.push_back(Borrow{r.lo, r.hi, id, exclusive});
    return id;
}

void release(std::uint64_t id) {
    // Searches from the newest entry; an unknown id, such as one already released, leaves the
    // registry unchanged.
    for (auto it = g_borrows.rbegin(); it != g_borrows.rend(); ++it) {
        if (it->id == id) {
            // Converts the reverse iterator to the forward iterator of the same element.
            g_borrows.erase(std::next(it).base());
            return;
        }
    }
}

// Takes the pending exception out of the error state and renders it as "TypeName: message", or as
// the type name alone when str() is empty or fails; the result becomes part of the panic message.
std::string describe_pending_error() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return "unknown error";
    std::string out = Py_TYPE(exc.get())->tp_name;
    if (Ref text = Ref::steal(PyObject_Str(exc.get()))) {
        if (const char* s = PyUnicode_AsUTF8(text.get())) {
            if (*s) out += std::string(": ") + s;
        }
    }
    // Drops any error that PyObject_Str or PyUnicode_AsUTF8 raised, so only the panic the caller
    // sets next remains.
    PyErr_Clear();
    return out;
}

}  // namespace

bool numpy_ready() {
    if (g_numpy_loaded) return true;
    // NumPy's own import routine finds numpy._core on 2.x and numpy.core on 1.x.
    // It stores the table pointer before checking versions, so on failure the
    // pointer is cleared again and the next call starts over.
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        const std::string why = describe_pending_error();
        panic("Failed to access NumPy array API capsule: " + why);
        return false;
    }
    // This reference is kept for the life of the process; take compares array descriptors against
    // it.
    g_float_descr = PyArray_DescrFromType(NPY_FLOAT);
    if (g_float_descr == nullptr) {
        // Cleared here as well, so the next call starts again from the import.
        PyArray_API = nullptr;
        const std::string why = describe_pending_error();
        panic("Failed to access NumPy array API capsule: " + why);
        return false;
    }
    g_numpy_loaded = true;
    return true;
}

std::optional<InputArray> InputArray::take(PyObject* obj, int ndim, const char* param) {
    if (!numpy_ready()) return std::nullopt;
    // Subclasses of numpy.ndarray also pass PyArray_Check.
    if (!PyArray_Check(obj)) {
        argument_type_error(param, "expected a %d-dimensional numpy.ndarray of dtype float32, got %s",
                             ndim, Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* descr = PyArray_DESCR(a);
    // A byte-swapped float32 array is not equivalent to the native descriptor, so it is refused
    // here, and the message marks it.
    if (PyArray_NDIM(a) != ndim ||
        (descr != g_float_descr && !PyArray_EquivTypes(descr, g_float_descr))) {
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(descr)));
        if (!dtype) return std::nullopt;
        const char* byteorder = PyArray_ISBYTESWAPPED(a) ? " (byte-swapped)" : "";
        argument_type_error(param,
                             "expected a %d-dimensional numpy.ndarray of dtype float32, got a "
                             "%d-dimensional array of dtype %U%s",
                             ndim, PyArray_NDIM(a), dtype.get(), byteorder);
        return std::nullopt;
    }
    const npy_intp* strides = PyArray_STRIDES(a);
    for (int d = 0; d < ndim; ++d) {
        // The view works in element strides, so each byte stride must divide by 4. Strides (16, 4)
        // become s0 = 4 and s1 = 1 below, while a stride of 6 bytes is refused.
        if (strides[d] % static_cast<npy_intp>(sizeof(float)) != 0) {
            argument_type_error(param, "array strides must be whole multiples of 4 bytes");
            return std::nullopt;
        }
    }
    // Empty arrays are exempt, since no element is ever read through their pointer.
    if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)) % alignof(float) != 0 &&
        PyArray_SIZE(a) > 0) {
        argument_type_error(param, "array data is not aligned for float32");
        return std::nullopt;
    }
    // A shared borrow: it fails only while an overlapping OutputArray is still being filled.
    const std::uint64_t id = acquire(extent_of(a), /*exclusive=*/false);
    if (id == 0) return std::nullopt;
    const npy_intp* dims = PyArray_DIMS(a);
    View3 layout;
    layout.data = static_cast<const float*>(PyArray_DATA(a));
    layout.n0 = static_cast<std::size_t>(dims[0]);
    layout.n1 = static_cast<std::size_t>(dims[1]);
    layout.n2 = ndim == 3 ? static_cast<std::size_t>(dims[2]) : 1;
    layout.s0 = strides[0] / npy_intp{4};
    layout.s1 = strides[1] / npy_intp{4};
    layout.s2 = ndim == 3 ? strides[2] / npy_intp{4} : 0;
    // The strong reference keeps the array, and so its memory, alive while the view is in use.
    return InputArray(Ref::borrow(obj), id, layout);
}

// The moved-from object is left with borrow_ 0, so its destructor releases nothing.
InputArray::InputArray(InputArray&& other) noexcept
    : array_(std::move(other.array_)),
      borrow_(std::exchange(other.borrow_, 0)),
      layout_(other.layout_) {}

InputArray::~InputArray() {
    // The registry is touched only under the interpreter lock; on a thread the interpreter is
    // ending, the entry stays in place.
    if (borrow_ != 0 && lock_held()) release(borrow_);
}

View2 InputArray::view2() const noexcept {
    return View2{layout_.data, layout_.n0, layout_.n1, layout_.s0, layout_.s1};
}

View3 InputArray::view3() const noexcept { return layout_; }

// count is the product of dims: 1 for an empty span (a 0-d array) and 0 when any extent is 0.
std::optional<OutputArray> OutputArray::zeros(std::span<const std::size_t> dims, Elem elem) {
    if (!numpy_ready()) return std::nullopt;
    // shape has room for NPY_MAXDIMS extents, so dims.size() must not exceed that.
    npy_intp shape[NPY_MAXDIMS];
    std::size_t count = 1;
    const int nd = static_cast<int>(dims.size());
    for (int d = 0; d < nd; ++d) {
        shape[d] = static_cast<npy_intp>(dims[d]);
        count *= dims[d];
    }
    PyArray_Descr* descr = PyArray_DescrFromType(elem == Elem::F32   ? NPY_FLOAT
                                                    : elem == Elem::I32 ? NPY_INT32
                                                                        : NPY_INT64);
    if (descr == nullptr) {
        api_failed();
        return std::nullopt;
    }
    // PyArray_Zeros takes over the descriptor reference.
    Ref array = Ref::steal(PyArray_Zeros(nd, shape, descr, 0));
    if (!array) {
        api_failed();
        return std::nullopt;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(array.get());
    void* data = PyArray_DATA(a);
    // The caller writes count elements one after another from data(), which needs a single
    // C-ordered block.
    if (!PyArray_IS_C_CONTIGUOUS(a) || data == nullptr) {
        panic("new result array is not a contiguous block");
        return std::nullopt;
    }
    // Exclusive, so no InputArray can take a view of this memory until finish runs or this object
    // is destroyed.
    const std::uint64_t id = acquire(extent_of(a), /*exclusive=*/true);
    if (id == 0) return std::nullopt;
    return OutputArray(std::move(array), data, count, id);
}

OutputArray::OutputArray(OutputArray&& other) noexcept
    : array_(std::move(other.array_)),
      data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      borrow_(std::exchange(other.borrow_, 0)) {}

OutputArray::~OutputArray() {
    if (borrow_ != 0 && lock_held()) release(borrow_);
}

Ref OutputArray::finish() noexcept {
    // The borrow ends before the array is handed out, so the result can later be taken as an
    // input; data_ is cleared because this object no longer owns the array.
    if (borrow_ != 0) release(std::exchange(borrow_, 0));
    data_ = nullptr;
    return std::move(array_);
}

}  // namespace corvane::py
