/*
 * Converts C++ result buffers into new Python lists of floats, of strings, or of lists of ints.
 * Each builder creates its list at full length, fills the slots in order, and hands over the
 * list's reference only after every element was made. On a failure, the Ref drops the partly
 * filled list and api_failed reports the pending exception.
 */
#include "lib/results.hpp"

namespace corvane::py {

PyObject* list_of_floats(std::span<const float> values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return api_failed();
    for (std::size_t i = 0; i < values.size(); ++i) {
        // float to double is exact, so the Python float holds the same value.
        PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
        if (item == nullptr) return api_failed();
        // The list takes over the item's reference; the slot was empty from PyList_New.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* list_of_strings(std::span<const std::string> texts) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return api_failed();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* item =
            PyUnicode_FromStringAndSize(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()));
        if (item == nullptr) return api_failed();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* list_of_int_rows(std::span<const std::int32_t> block, std::size_t rows, std::size_t cols) {
    // The block must hold exactly rows × cols counts, e.g. 6 for 2 × 3; otherwise a PanicException
    // describes the mismatch.
    if (block.size() != rows * cols) {
        return panic("deletion matrix holds " + std::to_string(block.size()) +
                     " counts, expected " + std::to_string(rows) + " x " + std::to_string(cols));
    }
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return api_failed();
    for (std::size_t r = 0; r < rows; ++r) {
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(cols));
        if (row == nullptr) return api_failed();
        // The row goes into the outer list before it is filled, so if a count cannot be boxed,
        // dropping the outer list also frees the row.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), row);
        for (std::size_t c = 0; c < cols; ++c) {
            // Row r, column c sits at r·cols + c in the row-major block.
            PyObject* v = PyLong_FromLong(block[r * cols + c]);
            if (v == nullptr) return api_failed();
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), v);
        }
    }
    return list.release();
}

}  // namespace corvane::py
