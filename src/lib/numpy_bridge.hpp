// NumPy exchange: taking input arrays as read-only strided views under a
// shared borrow, and creating zero-filled result arrays. NumPy's C API is
// loaded at the first call that needs it, never at import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/views.hpp"
#include "lib/pyref.hpp"

namespace corvane::py {

enum class Elem { F32, I32 };

// Loads NumPy's C API if it is not loaded yet. false with PanicException set;
// the next call tries again.
bool numpy_ready();

// An input array: one strong reference plus a shared borrow in the process-wide
// borrow registry. Destroy with the interpreter lock held.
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
    InputArray(Ref array, std::uint64_t borrow) noexcept : array_(std::move(array)), borrow_(borrow) {}
    Ref array_;
    std::uint64_t borrow_ = 0;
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

// A new one-dimensional object array of n None-like (NULL) slots, which the
// caller fills with new references through `slots`; an empty Ref with an
// exception set on failure.
Ref object_array(std::size_t n, PyObject**& slots);

}  // namespace corvane::py
