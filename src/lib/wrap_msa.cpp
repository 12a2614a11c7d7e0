// Python wrappers of the alignment parsers.
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"

namespace corvane::py {
namespace {
constexpr const char* kA3m[] = {"a3m_string"};
constexpr const char* kSto[] = {"stockholm_string"};
constexpr const char* kPath[] = {"path"};
constexpr Signature kParseA3m{"parse_a3m", kA3m, 1};
constexpr Signature kParseA3mFile{"parse_a3m_file", kPath, 1};
constexpr Signature kParseSto{"parse_stockholm", kSto, 1};
constexpr Signature kParseStoFile{"parse_stockholm_file", kPath, 1};
}  // namespace

PyObject* parse_a3m(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kParseA3m, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("parse_a3m");
}

PyObject* parse_a3m_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kParseA3mFile, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("parse_a3m_file");
}

PyObject* parse_stockholm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kParseSto, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("parse_stockholm");
}

PyObject* parse_stockholm_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(kParseStoFile, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("parse_stockholm_file");
}

}  // namespace corvane::py
