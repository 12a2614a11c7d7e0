// Python wrappers of the alignment parsers.
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/msa_type.hpp"
#include "msa/parsers.hpp"

namespace corvane::py {
namespace {
constexpr const char* kA3m[] = {"a3m_string"};
constexpr const char* kSto[] = {"stockholm_string"};
constexpr const char* kPath[] = {"path"};
constexpr Signature kParseA3m{"parse_a3m", kA3m, 1};
constexpr Signature kParseA3mFile{"parse_a3m_file", kPath, 1};
constexpr Signature kParseSto{"parse_stockholm", kSto, 1};
constexpr Signature kParseStoFile{"parse_stockholm_file", kPath, 1};

using FileParser = Outcome<msa::MsaRecord> (*)(std::string_view, const StopCheck&);

// Binds and converts the one text argument, runs the parser without the
// interpreter lock and wraps the record. The text is borrowed from the str
// argument, which the caller keeps alive for the whole call.
template <class Parse>
PyObject* run_parser(const Signature& sig, Parse parser, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    auto text = to_text(a[0], sig.params[0]);
    if (!text) return nullptr;
    const std::string_view input = *text;
    auto result = without_gil([&] { return parser(input); });
    if (!result) return raise(result.failure());
    return wrap_msa_record(std::move(result).value());
}

// The file variants: the path as open() takes it, and a signal handler that
// raises (Ctrl-C) ends a long read.
PyObject* run_file_parser(const Signature& sig, FileParser parser, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    const auto path = to_path(a[0], sig.params[0]);
    if (!path) return nullptr;
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    const std::string_view name = path->view;
    auto result = without_gil([&] { return parser(name, stop); });
    if (!result) return raise(result.failure());
    return wrap_msa_record(std::move(result).value());
}

}  // namespace

PyObject* parse_a3m(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_parser(kParseA3m, &msa::parse_a3m, args, nargs, kwnames);
}

PyObject* parse_a3m_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_file_parser(kParseA3mFile, &msa::parse_a3m_file, args, nargs, kwnames);
}

PyObject* parse_stockholm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_parser(kParseSto, &msa::parse_stockholm, args, nargs, kwnames);
}

PyObject* parse_stockholm_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return run_file_parser(kParseStoFile, &msa::parse_stockholm_file, args, nargs, kwnames);
}

}  // namespace corvane::py
