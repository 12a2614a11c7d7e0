// Building the Python objects that the functions return. Each builder creates
// its container at the final length; a failed creation ends the call with
// the exception it raised (MemoryError when memory runs out).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lib/errors.hpp"
#include "lib/pyref.hpp"

namespace corvane::py {

// A single-precision result widened exactly to a Python float.
inline PyObject* box_float(float value) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(value));
    return f ? f : api_failed();
}

// list[float], one per value, in order.
PyObject* list_of_floats(std::span<const float> values);

// list[str] from UTF-8 texts (each text must be valid UTF-8).
PyObject* list_of_strings(std::span<const std::string> texts);

// list[list[int]]: `rows` rows of `cols` counts taken from one row-major block.
PyObject* list_of_int_rows(std::span<const std::int32_t> block, std::size_t rows, std::size_t cols);

}  // namespace corvane::py
