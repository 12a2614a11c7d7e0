// Python wrapper of the alignment featuriser.
#include <climits>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/msa_type.hpp"
#include "lib/numpy_bridge.hpp"
#include "msa/features.hpp"

namespace corvane::py {
namespace {
// a[0] holds msas and a[1] to a[4] hold the options; any omitted option keeps its slot nullptr.
constexpr const char* kParams[] = {"msas", "alphabet", "poly_type", "dedup", "max_rows"};
constexpr Signature kFeatures{"msa_features", kParams, 1, 1};

// A str option that must be one of `choices`; returns its index, or -1 with
// an exception set.
int to_choice(PyObject* o, const char* param, std::initializer_list<const char*> choices) {
    // Only a str is accepted; the returned index follows the order of choices, so "rna" against
    // {"protein", "rna", "dna"} gives 1.
    if (!PyUnicode_Check(o)) {
        argument_type_error(param, "expected str, got %s", Py_TYPE(o)->tp_name);
        return -1;
    }
    int i = 0;
    for (const char* c : choices) {
        if (PyUnicode_CompareWithASCIIString(o, c) == 0) return i;
        ++i;
    }
    // Builds the list of allowed values for the message: the first choice is added bare, every
    // later one after " or ", which gives 'hhblits' or 'af3'.
    std::string allowed;
    for (const char* c : choices) allowed += std::string(allowed.empty() ? "" : " or ") + "'" + c + "'";
    PyErr_Format(PyExc_ValueError, "argument '%s': expected %s, got %R", param, allowed.c_str(), o);
    return -1;
}

// None (or omitted): no limit, 0 here. Otherwise a positive int (not bool);
// a limit beyond any size is no limit.
bool to_max_rows(PyObject* o, std::size_t& out) {
    // 0 means no limit, so it is set first and every return leaves out defined.
    out = 0;
    if (o == nullptr || o == Py_None) return true;
    // bool is refused explicitly because it is an int subclass and would pass PyIndex_Check.
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        argument_type_error("max_rows", "expected None or int, got %s", Py_TYPE(o)->tp_name);
        return false;
    }
    // PyNumber_Index accepts any object with __index__; if it fails, the pending error gets the
    // max_rows prefix.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        prefix_type_error("max_rows");
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    // A positive overflow (above LLONG_MAX, e.g. 2**70) becomes SIZE_MAX, meaning no practical
    // limit; a negative overflow, 0 and negatives such as -3 all raise ValueError.
    if (overflow < 0 || (overflow == 0 && v <= 0)) {
        PyErr_Format(PyExc_ValueError, "argument 'max_rows': expected a positive int, got %R", index.get());
        return false;
    }
    out = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(v);
    return true;
}

bool to_options(PyObject* const* a, msa::FeatureOptions& options) {
    // Zero stands for the first choice, so an omitted alphabet means hhblits and an omitted
    // poly_type means protein.
    int alphabet = 0, poly = 0;
    if (a[1] != nullptr && (alphabet = to_choice(a[1], "alphabet", {"hhblits", "af3"})) < 0) return false;
    if (a[2] != nullptr && (poly = to_choice(a[2], "poly_type", {"protein", "rna", "dna"})) < 0) return false;
    // Only af3 accepts rna or dna, so poly_type="rna" with alphabet omitted is refused.
    if (alphabet == 0 && poly != 0) {
        PyErr_Format(PyExc_ValueError,
                     "argument 'poly_type': the hhblits alphabet is for protein only, got %R", a[2]);
        return false;
    }
    // alphabet 0 gives HHblits; with alphabet 1, poly 0, 1 and 2 give Af3Protein, Af3Rna and
    // Af3Dna.
    options.alphabet = alphabet == 0 ? msa::Alphabet::HHblits
                       : poly == 0   ? msa::Alphabet::Af3Protein
                       : poly == 1   ? msa::Alphabet::Af3Rna
                                     : msa::Alphabet::Af3Dna;
    if (a[3] != nullptr) {
        // dedup must be a real bool, so 1 or 0 is refused; when dedup is omitted, the
        // FeatureOptions default stays.
        if (!PyBool_Check(a[3])) {
            argument_type_error("dedup", "expected bool, got %s", Py_TYPE(a[3])->tp_name);
            return false;
        }
        options.dedup = a[3] == Py_True;
    }
    return to_max_rows(a[4], options.max_rows);
}

// One bytes object per distinct species code, shared by every row naming it.
class SpeciesObjects {
public:
    SpeciesObjects() = default;
    SpeciesObjects(const SpeciesObjects&) = delete;
    SpeciesObjects& operator=(const SpeciesObjects&) = delete;
    // Drops the single reference the map holds for each object; the slots filled from get take
    // their own references first.
    ~SpeciesObjects() {
        for (auto& [code, obj] : objects_) Py_DECREF(obj);
    }

    // Borrowed; nullptr with an exception set.
    PyObject* get(msa::SpeciesCode code) {
        // One-entry cache for runs of rows that share a code; the last_ test stops the initial
        // last_code_ of 0 from matching before any lookup.
        if (code == last_code_ && last_ != nullptr) return last_;
        auto it = objects_.find(code);
        if (it == objects_.end()) {
            char text[8];
            // The top byte of a code holds the length and the lower bytes hold the characters,
            // lowest byte first; a top byte of 2 gives a two-byte object made of bytes 0 and 1.
            const auto n = static_cast<Py_ssize_t>(code >> 56);
            for (Py_ssize_t k = 0; k < n; ++k) text[k] = static_cast<char>(code >> (8 * k));
            PyObject* obj = PyBytes_FromStringAndSize(text, n);
            // Nothing is cached on failure, so the map only ever holds valid objects.
            if (obj == nullptr) return api_failed();
            it = objects_.emplace(code, obj).first;
        }
        last_code_ = code;
        return last_ = it->second;
    }

private:
    // Holds one owned reference per value, released in the destructor.
    std::unordered_map<msa::SpeciesCode, PyObject*> objects_;
    msa::SpeciesCode last_code_ = 0;
    PyObject* last_ = nullptr;
};

// Consumes value: a null Ref, as from a failed finish, gives false, and the dict takes its own
// reference while the Ref drops ours.
bool set_item(PyObject* dict, const char* key, Ref value) {
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

// Checks the options, collects the records, plans the shape without the lock, fills the arrays
// without the lock, converts species codes to bytes under the lock and returns the four arrays in
// a dict.
PyObject* msa_features(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[5];
    if (!bind(kFeatures, args, nargs, kwnames, a)) return nullptr;
    msa::FeatureOptions options;
    if (!to_options(a, options)) return nullptr;

    // Own the items first: iterating `msas` can run Python code, and the tuple
    // keeps every Msa (and so its unchanging record) alive for the whole call.
    if (PyUnicode_Check(a[0]) || PyBytes_Check(a[0])) {
        argument_type_error("msas", "expected a sequence of Msa, got %s", Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    // str and bytes were refused above because they are sequences too; anything else that cannot
    // become a tuple gets a prefixed type error.
    Ref items = Ref::steal(PySequence_Tuple(a[0]));
    if (!items) {
        prefix_type_error("msas");
        return nullptr;
    }
    // records holds raw pointers that stay valid only while items keeps every Msa alive.
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    std::vector<const msa::MsaRecord*> records(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        records[static_cast<std::size_t>(i)] = msa_record_of(item);
        if (records[static_cast<std::size_t>(i)] == nullptr) {
            argument_type_error("msas", "item %zd is %s, expected Msa", i, Py_TYPE(item)->tp_name);
            return nullptr;
        }
    }

    // The plan fixes the output size: n rows by cols columns.
    auto planned = without_gil([&] { return msa::plan_features(records, options); });
    if (!planned) return raise(planned.failure());
    const msa::FeaturePlan& plan = planned.value();
    const std::size_t n = plan.rows.size();
    const std::size_t cols = plan.cols;

    const std::size_t dims[2] = {n, cols};
    auto codes = OutputArray::zeros(dims, Elem::I32);
    if (!codes) return nullptr;
    auto deletions = OutputArray::zeros(dims, Elem::I32);
    if (!deletions) return nullptr;
    // dims + 1 takes just {cols}, so num_alignments is one-dimensional with length cols.
    auto counts = OutputArray::zeros(std::span<const std::size_t>(dims + 1, 1), Elem::I32);
    if (!counts) return nullptr;
    // fill_features stores one species code per row here; they become bytes objects only after the
    // lock is reacquired.
    std::vector<msa::SpeciesCode> species(n);

    auto check = [] { return signal_raised(); };  // Ctrl-C ends a long encoding
    const StopCheck stop(check);
    auto filled = without_gil([&] {
        auto* c = static_cast<std::int32_t*>(counts->data());
        // Every entry of num_alignments is the row count, so 3 rows by 5 columns gives [3, 3, 3,
        // 3, 3].
        for (std::size_t k = 0; k < cols; ++k) c[k] = static_cast<std::int32_t>(n);
        return msa::fill_features(records, plan, options.alphabet, static_cast<std::int32_t*>(codes->data()),
                                  static_cast<std::int32_t*>(deletions->data()), species.data(), stop);
    });
    if (!filled) return raise(filled.failure());

    PyObject** slots = nullptr;
    Ref species_array = object_array(n, slots);
    if (!species_array) return nullptr;
    {
        // Scoped so the cache's own references are dropped before the dict is built, while each
        // slot keeps its own reference.
        SpeciesObjects objects;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* o = objects.get(species[i]);
            if (o == nullptr) return nullptr;
            slots[i] = Py_NewRef(o);
        }
    }

    Ref result = Ref::steal(PyDict_New());
    if (!result) return api_failed();
    // The arrays are finished in this order, and the chain stops at the first value or insertion
    // that fails.
    if (!set_item(result.get(), "deletion_matrix_int", deletions->finish()) ||
        !set_item(result.get(), "msa", codes->finish()) ||
        !set_item(result.get(), "num_alignments", counts->finish()) ||
        !set_item(result.get(), "msa_species_identifiers", std::move(species_array))) {
        return api_failed();
    }
    return result.release();
}

}  // namespace corvane::py
