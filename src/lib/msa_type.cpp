// The Python class Msa. Instances own their record by value and never change
// it; every accessor returns a fresh copy.
#include "lib/msa_type.hpp"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/results.hpp"

namespace corvane::py {
namespace {

struct MsaObject {
    PyObject_HEAD
    msa::MsaRecord record;
};

PyTypeObject* g_type = nullptr;  // set once, when the class is created

constexpr const char* kLengthMismatch = "All fields for an MSA must have the same length.";
constexpr const char* kRowMismatch = "All rows in the deletion matrix must have the same length.";
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

const msa::MsaRecord& record_of(PyObject* self) {
    return reinterpret_cast<MsaObject*>(self)->record;
}

// --- constructor argument conversion -------------------------------------

// `o` as a sequence that is not a str; TypeError naming `param` otherwise.
// Returns a list or tuple holding its items.
Ref as_item_sequence(PyObject* o, const char* param) {
    if (PyUnicode_Check(o)) {
        argument_type_error(param, "expected a sequence, got str");
        return Ref();
    }
    if (!PySequence_Check(o)) {
        argument_type_error(param, "expected a sequence, got %s", Py_TYPE(o)->tp_name);
        return Ref();
    }
    Ref fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
    if (!fast) prefix_type_error(param);
    return fast;
}

bool to_strings(PyObject* o, const char* param, std::vector<std::string>& out) {
    Ref seq = as_item_sequence(o, param);
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** items = PySequence_Fast_ITEMS(seq.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        if (!PyUnicode_Check(item)) {
            argument_type_error(param, "expected str, got %s", Py_TYPE(item)->tp_name);
            return false;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) return false;  // e.g. a lone surrogate: passed on unchanged
        out.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return true;
}

bool to_count(PyObject* item, const char* param, std::int32_t& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (v == -1 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_SetString(PyExc_OverflowError, kOutOfRange);
        } else {
            prefix_type_error(param);
        }
        return false;
    }
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRange);
        return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

struct CountRows {
    msa::Counts counts;                     // all rows, concatenated
    std::vector<std::size_t> widths;        // length of each row
    bool from_block = false;                // taken from a 2-D int32 buffer
    std::size_t block_cols = 0;
};

// A C-contiguous two-dimensional buffer of native int32 (a NumPy int32 array,
// as produced by deletion_matrix_np and by pickling) is copied in one block
// and keeps its column count even with no rows. 0: not such a buffer.
int try_count_block(PyObject* o, CountRows& out) {
    if (!PyObject_CheckBuffer(o)) return 0;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return 0;
    }
    const char* f = view.format ? view.format : "B";
    if (*f == '=' || *f == '@' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && !PY_LITTLE_ENDIAN)) ++f;
    const bool int32 = view.itemsize == 4 && (std::strcmp(f, "i") == 0 ||
                                              (sizeof(long) == 4 && std::strcmp(f, "l") == 0));
    if (!int32 || view.ndim != 2) {
        PyBuffer_Release(&view);
        return 0;
    }
    const auto rows = static_cast<std::size_t>(view.shape[0]);
    const auto cols = static_cast<std::size_t>(view.shape[1]);
    try {
        out.counts.resize(rows * cols);
        out.widths.assign(rows, cols);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    if (rows * cols != 0) std::memcpy(out.counts.data(), view.buf, rows * cols * 4);
    PyBuffer_Release(&view);
    out.from_block = true;
    out.block_cols = cols;
    return 1;
}

bool to_count_rows(PyObject* o, const char* param, CountRows& out) {
    if (!PyUnicode_Check(o) && try_count_block(o, out)) return true;
    Ref seq = as_item_sequence(o, param);
    if (!seq) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject** rows = PySequence_Fast_ITEMS(seq.get());
    out.widths.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t r = 0; r < n; ++r) {
        Ref row = as_item_sequence(rows[r], param);
        if (!row) return false;
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(row.get());
        PyObject** items = PySequence_Fast_ITEMS(row.get());
        for (Py_ssize_t c = 0; c < m; ++c) {
            std::int32_t v;
            if (!to_count(items[c], param, v)) return false;
            out.counts.push_back(v);
        }
        out.widths.push_back(static_cast<std::size_t>(m));
    }
    return true;
}

// --- members ---------------------------------------------------------------

constexpr const char* kCtorParams[] = {"sequences", "deletion_matrix", "descriptions"};
constexpr Signature kCtor{"Msa", kCtorParams, 3};
constexpr const char* kTruncateParams[] = {"max_seqs"};
constexpr Signature kTruncate{"truncate", kTruncateParams, 1};

PyObject* msa_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!bind(kCtor, args, kwargs, a)) return nullptr;
    msa::MsaRecord record;
    CountRows counts;
    if (!to_strings(a[0], "sequences", record.sequences)) return nullptr;
    if (!to_count_rows(a[1], "deletion_matrix", counts)) return nullptr;
    if (!to_strings(a[2], "descriptions", record.descriptions)) return nullptr;

    const std::size_t rows = record.sequences.size();
    if (counts.widths.size() != rows || record.descriptions.size() != rows) {
        PyErr_SetString(PyExc_ValueError, kLengthMismatch);
        return nullptr;
    }
    const std::size_t cols =
        counts.from_block ? counts.block_cols : (rows == 0 ? 0 : counts.widths[0]);
    for (std::size_t w : counts.widths) {
        if (w != cols) {
            PyErr_SetString(PyExc_ValueError, kRowMismatch);
            return nullptr;
        }
    }
    record.counts = std::move(counts.counts);
    record.rows = rows;
    record.cols = cols;

    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<MsaObject*>(self)->record) msa::MsaRecord(std::move(record));
    return self;
}

void msa_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<MsaObject*>(self)->record.~MsaRecord();
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t msa_len(PyObject* self) { return static_cast<Py_ssize_t>(record_of(self).rows); }

PyObject* get_sequences(PyObject* self, void*) { return list_of_strings(record_of(self).sequences); }

PyObject* get_descriptions(PyObject* self, void*) {
    return list_of_strings(record_of(self).descriptions);
}

PyObject* get_deletion_matrix(PyObject* self, void*) {
    const msa::MsaRecord& r = record_of(self);
    return list_of_int_rows(r.counts, r.rows, r.cols);
}

PyObject* get_deletion_matrix_np(PyObject* self, void*) {
    const msa::MsaRecord& r = record_of(self);
    if (r.counts.size() != r.rows * r.cols) return panic("deletion matrix does not hold rows x cols counts");
    const std::size_t dims[2] = {r.rows, r.cols};
    auto array = OutputArray::zeros(dims, Elem::I32);
    if (!array) return nullptr;
    if (!r.counts.empty()) std::memcpy(array->data(), r.counts.data(), r.counts.size() * sizeof(std::int32_t));
    return array->finish().release();
}

PyObject* msa_truncate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    try {
        PyObject* a[1];
        if (!bind(kTruncate, args, nargs, kwnames, a)) return nullptr;
        Ref index = Ref::steal(PyNumber_Index(a[0]));
        if (!index) {
            prefix_type_error("max_seqs");
            return nullptr;
        }
        const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        return wrap_msa_record(msa::truncated(record_of(self), static_cast<std::size_t>(n)));
    } catch (...) {
        return translate_current_exception();
    }
}

// Pickling and copying: rebuilt through the constructor from the sequences,
// the counts as one int32 array (which also carries the column count when
// there are no rows) and the descriptions.
PyObject* msa_reduce(PyObject* self, PyObject*) {
    try {
        Ref seqs = Ref::steal(get_sequences(self, nullptr));
        if (!seqs) return nullptr;
        Ref counts = Ref::steal(get_deletion_matrix_np(self, nullptr));
        if (!counts) return nullptr;
        Ref descs = Ref::steal(get_descriptions(self, nullptr));
        if (!descs) return nullptr;
        return Py_BuildValue("(O(OOO))", reinterpret_cast<PyObject*>(Py_TYPE(self)), seqs.get(),
                             counts.get(), descs.get());
    } catch (...) {
        return translate_current_exception();
    }
}

// The shape, not an address: Msa(rows=R, columns=C).
PyObject* msa_repr(PyObject* self) noexcept {
    const msa::MsaRecord& r = record_of(self);
    return PyUnicode_FromFormat("Msa(rows=%zu, columns=%zu)", static_cast<std::size_t>(r.rows),
                                static_cast<std::size_t>(r.cols));
}

template <PyObject* (*Get)(PyObject*, void*)>
PyObject* guarded_get(PyObject* self, void* closure) noexcept {
    try {
        return Get(self, closure);
    } catch (...) {
        return translate_current_exception();
    }
}

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    try {
        return msa_new(type, args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        return translate_current_exception();
    }
}

PyGetSetDef g_getset[] = {
    {"sequences", &guarded_get<get_sequences>, nullptr, nullptr, nullptr},
    {"descriptions", &guarded_get<get_descriptions>, nullptr, nullptr, nullptr},
    {"deletion_matrix", &guarded_get<get_deletion_matrix>, nullptr, nullptr, nullptr},
    {"deletion_matrix_np", &guarded_get<get_deletion_matrix_np>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_methods[] = {
    {"truncate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&msa_truncate)),
     METH_FASTCALL | METH_KEYWORDS, "truncate($self, max_seqs)\n--\n\n"},
    {"__reduce__", &msa_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Msa(sequences, deletion_matrix, descriptions)\n--\n\n")},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_new, reinterpret_cast<void*>(&guarded_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&msa_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&msa_repr)},
    {Py_sq_length, reinterpret_cast<void*>(&msa_len)},
    {0, nullptr},
};

// Registered as corvane.Msa so that __module__ is "corvane" and pickle can find the class.
// No Py_TPFLAGS_BASETYPE: the class cannot be subclassed; no dict or weakref slots.
PyType_Spec g_spec = {"corvane.Msa", static_cast<int>(sizeof(MsaObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

}  // namespace

PyObject* create_msa_type() {
    PyObject* type = PyType_FromSpec(&g_spec);
    if (type != nullptr) g_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyObject* wrap_msa_record(msa::MsaRecord&& record) {
    if (g_type == nullptr) return panic("class Msa is not initialised");
    PyObject* self = g_type->tp_alloc(g_type, 0);
    if (self == nullptr) return api_failed();
    new (&reinterpret_cast<MsaObject*>(self)->record) msa::MsaRecord(std::move(record));
    return self;
}

const msa::MsaRecord* msa_record_of(PyObject* o) {
    if (g_type == nullptr || Py_TYPE(o) != g_type) return nullptr;
    return &record_of(o);
}

}  // namespace corvane::py
