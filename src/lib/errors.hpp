// The one place where failures become Python exceptions.
#pragma once

#include <exception>
#include <new>
#include <string_view>

#include "common/outcome.hpp"
#include "lib/pyref.hpp"

namespace corvane::py {

// Sets the Python exception that a routine's failure maps to; returns nullptr.
PyObject* raise(const Failure& failure);

// Writes the diagnostic to stderr and sets PanicException(message); returns nullptr.
PyObject* panic(std::string_view message, const char* file = __builtin_FILE(),
                unsigned line = __builtin_LINE());

// A Python API call failed. Its exception, when it set one (MemoryError, say),
// is left to propagate as it is; a failure without one raises
// PanicException("Python API call failed").
PyObject* api_failed(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE());

// The PanicException class, created at first need (nullptr with an error set
// if even that fails).
PyObject* panic_exception_type();

// Converts whatever escapes a call into one Python exception.
PyObject* translate_current_exception() noexcept;

using FastFn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Entry guard of every module function: nothing escapes as a C++ exception,
// except the forced unwind of a thread that the interpreter ends at exit (see
// pyref.hpp), which must pass; hence not noexcept.
template <FastFn Impl>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        return Impl(self, args, nargs, kwnames);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return translate_current_exception();
    }
}

}  // namespace corvane::py
