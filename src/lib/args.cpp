/*
 * Binds Python call arguments to the named parameter slots of a Signature and converts single
 * arguments, raising TypeErrors worded like CPython's own. Both bind overloads fill out[] with
 * borrowed references: first the positionals, then keywords matched by name, then a check that the
 * first sig.required slots are set. The converters return nullopt with a Python exception set.
 * Their type errors are prefixed "argument 'name': ".
 */
#include "lib/args.hpp"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "lib/compat.hpp"

namespace corvane::py {
namespace {

// n is the number of slots a positional can fill. For example, with required 1, n 3 and given 4
// the message reads "takes from 1 to 3 positional arguments but 4 were given". It always returns
// false, so callers can return its result directly.
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const std::size_t n = std::min(sig.params.size(), sig.positional);
    if (sig.required == n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given",
                     sig.name, n, n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %zu to %zu positional arguments but %zd %s given", sig.name,
                     sig.required, n, given, given == 1 ? "was" : "were");
    }
    return false;
}

// Places one keyword argument; false with TypeError set.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.name);
        return false;
    }
    // This is a linear search over all parameter names. A match on a slot already filled, by a
    // positional or by an earlier keyword, is reported as a duplicate.
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) {
            if (out[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.name, sig.params[i]);
                return false;
            }
            out[i] = value;
            return true;
        }
    }
    // %U formats the key object itself.
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
    return false;
}

bool check_required(const Signature& sig, PyObject** out) {
    // Required parameters are the first sig.required entries of params. The position in the
    // message counts from 1.
    for (std::size_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)",
                         sig.name, sig.params[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
    // PyVectorcall_NARGS strips the offset flag bit from the count.
    nargs = PyVectorcall_NARGS(nargs);
    const std::size_t n = sig.params.size();
    if (static_cast<std::size_t>(nargs) > std::min(n, sig.positional)) {
        return too_many_positional(sig, nargs);
    }
    // Slots past the positionals start null, so that duplicates and missing arguments can be
    // detected later.
    for (std::size_t i = 0; i < n; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positionals in args, in kwnames order.
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_required(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const std::size_t n = sig.params.size();
    // In the tuple form, positionals are limited only by the number of parameters.
    if (static_cast<std::size_t>(nargs) > n) return too_many_positional(sig, nargs);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // PyDict_Next yields borrowed keys and values.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(sig, key, value, out)) return false;
        }
    }
    return check_required(sig, out);
}

void argument_type_error(const char* param, const char* reason_fmt, ...) {
    va_list ap;
    va_start(ap, reason_fmt);
    Ref reason = Ref::steal(PyUnicode_FromFormatV(reason_fmt, ap));
    va_end(ap);
    // If the reason cannot be built, the error from building it stays set.
    if (!reason) return;
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, reason.get());
}

void prefix_type_error(const char* param) {
    // Only a TypeError is rewritten; any other exception passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    // This takes and clears the raised exception. If a later step fails, that step's error is left
    // set instead.
    Ref original = Ref::steal(PyErr_GetRaisedException());
    Ref text = Ref::steal(PyObject_Str(original.get()));
    if (!text) return;
    Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", param, text.get()));
    if (!message) return;
    Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return;
    // Of the original exception's links, only its explicit cause is carried over to the new
    // TypeError.
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(replacement.get(), cause);  // steals the new reference
    }
    PyErr_SetRaisedException(replacement.release());
}

std::optional<std::string_view> to_text(PyObject* o, const char* param) {
    if (!PyUnicode_Check(o)) {
        argument_type_error(param, "expected str, got %s", Py_TYPE(o)->tp_name);
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) return std::nullopt;  // e.g. a lone surrogate: passed on unchanged
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::optional<FsPath> to_path(PyObject* o, const char* param) {
    // PyOS_FSPath accepts str, bytes or an os.PathLike; its TypeError gets the parameter prefix.
    Ref fs = Ref::steal(PyOS_FSPath(o));  // str or bytes (or a subclass)
    if (!fs) {
        prefix_type_error(param);
        return std::nullopt;
    }
    // A str is encoded with the filesystem encoding; bytes are kept as they are.
    Ref bytes = PyUnicode_Check(fs.get()) ? Ref::steal(PyUnicode_EncodeFSDefault(fs.get()))
                                          : std::move(fs);
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
    const std::string_view view(data, static_cast<std::size_t>(size));
    // The view points into the bytes buffer, so FsPath keeps that object to keep the view valid.
    return FsPath{std::move(bytes), view};
}

std::optional<float> to_f32(PyObject* o, const char* param) {
    double d;
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
    } else {
        d = PyFloat_AsDouble(o);
        // A result of -1.0 is an error only when an exception is actually set.
        if (d == -1.0 && PyErr_Occurred()) {
            prefix_type_error(param);
            return std::nullopt;
        }
    }
    // The value is rounded to float32 precision.
    return static_cast<float>(d);
}

}  // namespace corvane::py
