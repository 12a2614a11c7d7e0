// The only translation unit that includes NumPy's headers.
#include "lib/numpy_bridge.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/compat.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"

namespace corvane::py {
namespace {

bool g_numpy_loaded = false;            // set only after the whole import succeeded
PyArray_Descr* g_float_descr = nullptr;  // the native float32 descriptor, kept for the process

// Process-wide borrow registry. Every operation on it runs with the
// interpreter lock held, which serialises access.
struct Borrow {
    std::uintptr_t lo, hi;  // byte range [lo, hi) of the array's elements
    std::uint64_t id;
    bool exclusive;
};
std::vector<Borrow> g_borrows;
std::uint64_t g_next_borrow = 1;

struct ByteRange {
    std::uintptr_t lo, hi;
};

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

bool overlaps(const Borrow& b, ByteRange r) { return r.lo < r.hi && b.lo < r.hi && r.lo < b.hi; }

// 0 with PanicException set when an exclusive borrow of overlapping memory is held.
std::uint64_t acquire(ByteRange r, bool exclusive) {
    for (const Borrow& b : g_borrows) {
        if ((exclusive || b.exclusive) && overlaps(b, r)) {
            panic("Already mutably borrowed");
            return 0;
        }
    }
    const std::uint64_t id = g_next_borrow++;
    g_borrows.push_back(Borrow{r.lo, r.hi, id, exclusive});
    return id;
}

void release(std::uint64_t id) {
    for (auto it = g_borrows.rbegin(); it != g_borrows.rend(); ++it) {
        if (it->id == id) {
            g_borrows.erase(std::next(it).base());
            return;
        }
    }
}

std::string describe_pending_error() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return "unknown error";
    std::string out = Py_TYPE(exc.get())->tp_name;
    if (Ref text = Ref::steal(PyObject_Str(exc.get()))) {
        if (const char* s = PyUnicode_AsUTF8(text.get())) {
            if (*s) out += std::string(": ") + s;
        }
    }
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
    g_float_descr = PyArray_DescrFromType(NPY_FLOAT);
    if (g_float_descr == nullptr) {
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
    if (!PyArray_Check(obj)) {
        argument_type_error(param, "expected a %d-dimensional numpy.ndarray of dtype float32, got %s",
                             ndim, Py_TYPE(obj)->tp_name);
        return std::nullopt;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* descr = PyArray_DESCR(a);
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
        if (strides[d] % static_cast<npy_intp>(sizeof(float)) != 0) {
            argument_type_error(param, "array strides must be whole multiples of 4 bytes");
            return std::nullopt;
        }
    }
    if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(a)) % alignof(float) != 0 &&
        PyArray_SIZE(a) > 0) {
        argument_type_error(param, "array data is not aligned for float32");
        return std::nullopt;
    }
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
    return InputArray(Ref::borrow(obj), id, layout);
}

std::optional<std::vector<std::size_t>> take_indices(PyObject* obj, const char* param,
                                                     std::size_t bound) {
    if (!numpy_ready()) return std::nullopt;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (!PyArray_Check(obj) || PyArray_NDIM(a) != 1 || !PyArray_ISINTEGER(a)) {
        if (PyArray_Check(obj)) {
            Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
            if (!dtype) return std::nullopt;
            argument_type_error(param,
                                 "expected a 1-dimensional numpy.ndarray of an integer dtype, got a "
                                 "%d-dimensional array of dtype %U",
                                 PyArray_NDIM(a), dtype.get());
        } else {
            argument_type_error(param,
                                 "expected a 1-dimensional numpy.ndarray of an integer dtype, got %s",
                                 Py_TYPE(obj)->tp_name);
        }
        return std::nullopt;
    }
    const npy_intp n = PyArray_DIM(a, 0);
    if (n == 0) {
        PyErr_Format(PyExc_ValueError,
                     "argument '%s': the index array is empty; pass None for every atom", param);
        return std::nullopt;
    }
    const std::size_t width = static_cast<std::size_t>(PyArray_ITEMSIZE(a));
    const bool is_signed = PyArray_ISSIGNED(a);
    const bool swapped = PyArray_ISBYTESWAPPED(a);
    const npy_intp stride = PyArray_STRIDE(a, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    if (width > 8) {
        argument_type_error(param, "integer indices wider than 64 bits are not supported");
        return std::nullopt;
    }
    static_assert(std::endian::native == std::endian::little);
    std::vector<std::size_t> out(static_cast<std::size_t>(n));
    for (npy_intp i = 0; i < n; ++i) {
        unsigned char bytes[8] = {};
        std::memcpy(bytes, base + i * stride, width);
        if (swapped) std::reverse(bytes, bytes + width);
        std::uint64_t u = 0;
        for (std::size_t b = 0; b < width; ++b) u |= std::uint64_t{bytes[b]} << (8 * b);
        const bool negative = is_signed && width > 0 && (bytes[width - 1] & 0x80) != 0;
        if (negative || u >= bound) {
            std::int64_t shown = static_cast<std::int64_t>(u);
            if (negative && width < 8) shown = static_cast<std::int64_t>(u | (~std::uint64_t{0} << (8 * width)));
            if (negative || u <= static_cast<std::uint64_t>(INT64_MAX)) {
                PyErr_Format(PyExc_IndexError,
                             "argument '%s': index %lld is out of range for %zu atoms", param,
                             static_cast<long long>(shown), bound);
            } else {
                PyErr_Format(PyExc_IndexError,
                             "argument '%s': index %llu is out of range for %zu atoms", param,
                             static_cast<unsigned long long>(u), bound);
            }
            return std::nullopt;
        }
        out[static_cast<std::size_t>(i)] = static_cast<std::size_t>(u);
    }
    return out;
}

InputArray::InputArray(InputArray&& other) noexcept
    : array_(std::move(other.array_)),
      borrow_(std::exchange(other.borrow_, 0)),
      layout_(other.layout_) {}

InputArray::~InputArray() {
    if (borrow_ != 0 && lock_held()) release(borrow_);
}

View2 InputArray::view2() const noexcept {
    return View2{layout_.data, layout_.n0, layout_.n1, layout_.s0, layout_.s1};
}

View3 InputArray::view3() const noexcept { return layout_; }

std::optional<OutputArray> OutputArray::zeros(std::span<const std::size_t> dims, Elem elem) {
    if (!numpy_ready()) return std::nullopt;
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
    if (!PyArray_IS_C_CONTIGUOUS(a) || data == nullptr) {
        panic("new result array is not a contiguous block");
        return std::nullopt;
    }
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
    if (borrow_ != 0) release(std::exchange(borrow_, 0));
    data_ = nullptr;
    return std::move(array_);
}

namespace {

PyArray_Descr* frozen_descr(FrozenElem elem, std::size_t width) {
    switch (elem) {
        case FrozenElem::F32: return PyArray_DescrFromType(NPY_FLOAT);
        case FrozenElem::I32: return PyArray_DescrFromType(NPY_INT32);
        case FrozenElem::I8: return PyArray_DescrFromType(NPY_INT8);
        case FrozenElem::Bool: return PyArray_DescrFromType(NPY_BOOL);
        case FrozenElem::Text: {
            PyArray_Descr* d = PyArray_DescrNewFromType(NPY_UNICODE);
            if (d == nullptr) return nullptr;
            PyDataType_SET_ELSIZE(d, static_cast<npy_intp>(4 * std::max<std::size_t>(width, 1)));
            return d;
        }
    }
    return nullptr;
}

const char* frozen_name(FrozenElem elem) {
    switch (elem) {
        case FrozenElem::F32: return "float32";
        case FrozenElem::I32: return "int32";
        case FrozenElem::I8: return "int8";
        case FrozenElem::Bool: return "bool";
        case FrozenElem::Text: return "str";
    }
    return "?";
}

constexpr const char* kOwnerCapsule = "corvane.array_owner";

void release_owner(PyObject* capsule) {
    Py_XDECREF(static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kOwnerCapsule)));
}

}  // namespace

std::optional<FrozenArray> FrozenArray::create(std::span<const std::size_t> dims, FrozenElem elem,
                                               std::size_t text_width, bool zeroed) {
    if (!numpy_ready()) return std::nullopt;
    const std::size_t item = elem == FrozenElem::Text ? 4 * std::max<std::size_t>(text_width, 1)
                             : elem == FrozenElem::F32 || elem == FrozenElem::I32 ? 4
                                                                                  : 1;
    npy_intp shape[NPY_MAXDIMS];
    std::size_t bytes = item;
    const int nd = static_cast<int>(dims.size());
    for (int d = 0; d < nd; ++d) {
        shape[d] = static_cast<npy_intp>(dims[d]);
        if (dims[d] != 0 && bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX) / dims[d]) {
            PyErr_NoMemory();
            return std::nullopt;
        }
        bytes *= dims[d];
    }
    // The memory belongs to an array that no one else sees (NumPy's
    // allocator: large blocks get huge pages, zeros come lazily from the
    // kernel). The array handed out is a read-only view whose base is a
    // capsule holding that owner, so .base offers nothing writeable.
    PyArray_Descr* descr = frozen_descr(elem, text_width);
    if (descr == nullptr) {
        api_failed();
        return std::nullopt;
    }
    Py_INCREF(descr);  // one reference for the owner, one for the view
    Ref owner = Ref::steal(zeroed ? PyArray_Zeros(nd, shape, descr, 0) : PyArray_Empty(nd, shape, descr, 0));
    if (!owner) {
        Py_DECREF(descr);
        return std::nullopt;  // MemoryError
    }
    void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(owner.get()));
    Ref view = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, nd, shape, nullptr, data,
                                               NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    if (!view) {
        api_failed();
        return std::nullopt;
    }
    Ref capsule = Ref::steal(PyCapsule_New(owner.get(), kOwnerCapsule, &release_owner));
    if (!capsule) {
        api_failed();
        return std::nullopt;
    }
    owner.release();  // now held by the capsule
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), capsule.release()) < 0) {
        api_failed();
        return std::nullopt;
    }
    return FrozenArray(std::move(view), data);
}

std::optional<FrozenArray> FrozenArray::copy_of(PyObject* obj, FrozenElem elem, int min_nd, int max_nd,
                                                std::size_t min_width, const char* param,
                                                std::size_t (&dims)[3], int& nd) {
    if (!numpy_ready()) return std::nullopt;
    Ref source;
    if (elem == FrozenElem::Text) {
        if (!PyArray_Check(obj) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(obj)) != NPY_UNICODE) {
            argument_type_error(param, "expected a numpy.ndarray of str, got %s", Py_TYPE(obj)->tp_name);
            return std::nullopt;
        }
        source = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED, nullptr));
    } else {
        PyArray_Descr* d = frozen_descr(elem, 0);
        if (d == nullptr) return std::nullopt;
        source = Ref::steal(PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
    }
    if (!source) {
        prefix_type_error(param);
        return std::nullopt;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(source.get());
    nd = PyArray_NDIM(a);
    if (nd < min_nd || nd > max_nd) {
        argument_type_error(param, "expected an array of %s with %d to %d dimensions, got %d", frozen_name(elem),
                            min_nd, max_nd, nd);
        return std::nullopt;
    }
    std::size_t count = 1;
    for (int d = 0; d < nd; ++d) {
        dims[d] = static_cast<std::size_t>(PyArray_DIM(a, d));
        count *= dims[d];
    }
    std::size_t in_width = 0, width = 0;
    if (elem == FrozenElem::Text) {
        in_width = static_cast<std::size_t>(PyArray_ITEMSIZE(a)) / 4;
        width = std::max(in_width, min_width);
    }
    auto out = create(std::span<const std::size_t>(dims, static_cast<std::size_t>(nd)), elem, width);
    if (!out) return std::nullopt;
    const char* src = static_cast<const char*>(PyArray_DATA(a));
    if (elem == FrozenElem::Text) {
        auto* dst = static_cast<char32_t*>(out->data());
        const auto* from = reinterpret_cast<const char32_t*>(src);
        const std::size_t w = std::max<std::size_t>(width, 1);
        for (std::size_t i = 0; i < count; ++i) {
            std::copy(from + i * in_width, from + (i + 1) * in_width, dst + i * w);
            std::fill(dst + i * w + in_width, dst + (i + 1) * w, U'\0');
        }
    } else if (count > 0) {
        std::memcpy(out->data(), src, count * static_cast<std::size_t>(PyArray_ITEMSIZE(a)));
    }
    return out;
}

Ref object_array(std::size_t n, PyObject**& slots) {
    slots = nullptr;
    if (!numpy_ready()) return Ref();
    npy_intp shape[1] = {static_cast<npy_intp>(n)};
    // Object arrays start out filled with NULL, which NumPy reads as None.
    Ref array = Ref::steal(PyArray_SimpleNew(1, shape, NPY_OBJECT));
    if (!array) {
        api_failed();
        return Ref();
    }
    slots = static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    return array;
}

}  // namespace corvane::py
