// Argument binding for the vector calling convention and the conversions of
// plain Python values. Every failure leaves one Python exception set.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "lib/pyref.hpp"

namespace corvane::py {

struct Signature {
    const char* name;                       // the function's Python name
    std::span<const char* const> params;    // every parameter, in order
    std::size_t required;                   // leading parameters that must be given
    std::size_t positional = ~std::size_t{0};  // leading parameters that may be positional
};

// Binds positional and keyword arguments of a fast call to the parameters of
// `sig`. `out` receives one borrowed reference per parameter (nullptr for an
// omitted optional one). Returns false with TypeError set.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out);

// The same for a classic (tuple, dict) call, as used by type constructors.
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// The UTF-8 text of a str (or subclass). The view lives as long as `o`.
std::optional<std::string_view> to_text(PyObject* o, const char* param);

// A file-system path as open() takes one, held as the bytes handed to the OS.
struct FsPath {
    Ref bytes;              // the bytes object that `view` points into
    std::string_view view;  // may hold a NUL: the file readers refuse that
};

// str, bytes or any os.PathLike (through os.fspath); a str is encoded as
// os.fsencode does, with the file-system encoding and surrogate escapes.
// Other types raise TypeError naming `param`; a str that the encoding refuses
// (a lone surrogate outside the escapes) raises UnicodeEncodeError.
std::optional<FsPath> to_path(PyObject* o, const char* param);

// A Python number narrowed to single precision, through the interpreter's float conversion.
std::optional<float> to_f32(PyObject* o, const char* param);

// Re-raises a pending TypeError as "argument '<param>': <original text>",
// keeping the original's cause. Other exceptions are left as they are.
void prefix_type_error(const char* param);

// Sets TypeError "argument '<param>': <reason>".
void argument_type_error(const char* param, const char* reason_fmt, ...);

}  // namespace corvane::py
