// Python wrappers of the alignment parsers.
#include <cstddef>
#include <optional>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/msa_type.hpp"
#include "msa/parsers.hpp"

namespace corvane::py {
namespace {
constexpr const char* kA3m[] = {"a3m_string"};
constexpr const char* kSto[] = {"stockholm_string"};
constexpr const char* kPathMax[] = {"path", "max_seqs"};
constexpr Signature kParseA3m{"parse_a3m", kA3m, 1};
constexpr Signature kParseA3mFile{"parse_a3m_file", kPathMax, 1, 1};
constexpr Signature kParseSto{"parse_stockholm", kSto, 1};
constexpr Signature kParseStoFile{"parse_stockholm_file", kPathMax, 1, 1};

using TextParser = Outcome<msa::MsaRecord> (*)(std::string_view, const StopCheck&);
using FileParser = Outcome<msa::MsaRecord> (*)(std::string_view, std::size_t, const StopCheck&);

// The stop check of every parser: a signal handler that raises (Ctrl-C, a
// timeout on SIGALRM) ends a long parse with its exception.
struct StopOnSignal {
    bool operator()() const { return signal_raised(); }
};

// Binds and converts the one text argument, runs the parser without the
// interpreter lock and wraps the record. The text is borrowed from the str
// argument, which the caller keeps alive for the whole call.
PyObject* run_text_parser(const Signature& sig, TextParser parser, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[1];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    auto text = to_text(a[0], sig.params[0]);
    if (!text) return nullptr;
    const std::string_view input = *text;
    StopOnSignal on_signal;
    const StopCheck stop(on_signal);
    auto result = without_gil([&] { return parser(input, stop); });
    if (!result) return raise(result.failure());
    return wrap_msa_record(std::move(result).value());
}

// max_seqs: None (every row) or a positive int; a bool is refused as a type.
std::optional<std::size_t> to_max_seqs(PyObject* o) {
    if (o == nullptr || o == Py_None) return msa::kAllRows;
    if (PyBool_Check(o)) {
        argument_type_error("max_seqs", "expected None or a positive int, got bool");
        return std::nullopt;
    }
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        prefix_type_error("max_seqs");
        return std::nullopt;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (n == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow > 0) return msa::kAllRows;  // more rows than any file holds
    if (overflow < 0 || n <= 0) {
        PyErr_Format(PyExc_ValueError, "max_seqs must be None or a positive int, got %R", index.get());
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

// The file variants: the path as open() takes it (by position or keyword),
// max_seqs by keyword only.
PyObject* run_file_parser(const Signature& sig, FileParser parser, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[2];
    if (!bind(sig, args, nargs, kwnames, a)) return nullptr;
    const auto path = to_path(a[0], sig.params[0]);
    if (!path) return nullptr;
    const std::optional<std::size_t> max_rows = to_max_seqs(a[1]);
    if (!max_rows) return nullptr;
    const std::string_view name = path->view;
    StopOnSignal on_signal;
    const StopCheck stop(on_signal);
    auto result = without_gil([&] { return parser(name, *max_rows, stop); });
    if (!result) return raise(result.failure());
    return wrap_msa_record(std::move(result).value());
}

}  // namespace

PyObject* parse_a3m(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_text_parser(kParseA3m, &msa::parse_a3m, args, nargs, kwnames);
}

PyObject* parse_a3m_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_file_parser(kParseA3mFile, &msa::parse_a3m_file, args, nargs, kwnames);
}

PyObject* parse_stockholm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_text_parser(kParseSto, &msa::parse_stockholm, args, nargs, kwnames);
}

PyObject* parse_stockholm_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return run_file_parser(kParseStoFile, &msa::parse_stockholm_file, args, nargs, kwnames);
}

}  // namespace corvane::py
