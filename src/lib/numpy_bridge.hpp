// NumPy exchange: taking input arrays as read-only strided views under a
// shared borrow, and creating zero-filled result arrays. NumPy's C API is
// loaded at the first call that needs it, never at import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/views.hpp"
#include "lib/pyref.hpp"

namespace corvane::py {

enum class Elem { F32, I32, I64 };

// Loads NumPy's C API if it is not loaded yet. false with PanicException set;
// the next call tries again.
bool numpy_ready();

// A 1-dimensional numpy.ndarray of any integer dtype (either byte order) as
// row indices into [0, bound), copied in order. TypeError naming `param` for
// any other object, ValueError when it is empty, IndexError for an entry that
// is negative or not below `bound`. Runs no Python code.
std::optional<std::vector<std::size_t>> take_indices(PyObject* obj, const char* param,
                                                     std::size_t bound);

// An input array: one strong reference plus a shared borrow in the process-wide
// borrow registry. Destroy with the interpreter lock held.
//
// The data address, extents and strides are read once, when the array is
// checked, and the views hand out exactly those. Caller code that runs after
// the take (a later argument's __float__, say) can still reshape the array or
// give it new storage: a wrapper that converts anything after taking an array
// takes it again after its last conversion (see wrap_spatial.cpp).
class InputArray {
public:
    // Accepts a numpy.ndarray (or subclass) with exactly `ndim` dimensions and
    // native-order float32 elements; otherwise TypeError naming `param`.
    static std::optional<InputArray> take(PyObject* obj, int ndim, const char* param);

    InputArray(InputArray&& other) noexcept;
    InputArray& operator=(InputArray&&) = delete;
    InputArray(const InputArray&) = delete;
    ~InputArray();

    View2 view2() const noexcept;
    View3 view3() const noexcept;

private:
    InputArray(Ref array, std::uint64_t borrow, View3 layout) noexcept
        : array_(std::move(array)), borrow_(borrow), layout_(layout) {}
    Ref array_;
    std::uint64_t borrow_ = 0;
    View3 layout_;  // as checked; a 2-D array leaves n2 = 1, s2 = 0
};

// A freshly created, zero-filled, C-ordered array held under an exclusive
// borrow while the module fills it.
class OutputArray {
public:
    static std::optional<OutputArray> zeros(std::span<const std::size_t> dims, Elem elem);

    OutputArray(OutputArray&& other) noexcept;
    OutputArray& operator=(OutputArray&&) = delete;
    OutputArray(const OutputArray&) = delete;
    ~OutputArray();

    void* data() const noexcept { return data_; }
    std::size_t count() const noexcept { return count_; }

    // Ends the exclusive borrow and hands the array over.
    Ref finish() noexcept;

private:
    OutputArray(Ref array, void* data, std::size_t count, std::uint64_t borrow) noexcept
        : array_(std::move(array)), data_(data), count_(count), borrow_(borrow) {}
    Ref array_;
    void* data_ = nullptr;
    std::size_t count_ = 0;
    std::uint64_t borrow_ = 0;
};

// Element types of the arrays a Structure holds.
enum class FrozenElem { F32, I32, I8, Bool, Text };

// A result array that nobody can make writeable: a read-only view whose
// base is a capsule owning the memory, so flags.writeable = True is refused
// by NumPy, also through .base. The module writes its contents through
// data() before handing the array out.
class FrozenArray {
public:
    // dims in C order; for Text, `text_width` is the number of code points
    // per element ("<U{text_width}", at least 1). The contents start as
    // zeros when `zeroed`, undefined otherwise. MemoryError when the size
    // overflows or the allocation fails.
    static std::optional<FrozenArray> create(std::span<const std::size_t> dims, FrozenElem elem,
                                             std::size_t text_width = 0, bool zeroed = false);

    void* data() const noexcept { return data_; }
    Ref take() noexcept { return std::move(array_); }

    // Copies an array-like into a new frozen array: numbers are converted
    // with NumPy's safe casting, text must be a str ndarray and widens to
    // `min_width`; the number of dimensions must lie in [min_nd, max_nd].
    // `dims` receives the shape. TypeError naming `param` otherwise.
    static std::optional<FrozenArray> copy_of(PyObject* obj, FrozenElem elem, int min_nd, int max_nd,
                                              std::size_t min_width, const char* param,
                                              std::size_t (&dims)[3], int& nd);

private:
    FrozenArray(Ref array, void* data) noexcept : array_(std::move(array)), data_(data) {}
    Ref array_;
    void* data_ = nullptr;
};
// A new one-dimensional object array of n None-like (NULL) slots, which the
// caller fills with new references through `slots`; an empty Ref with an
// exception set on failure.
Ref object_array(std::size_t n, PyObject**& slots);

}  // namespace corvane::py
