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
//
// Item conversions run caller code (__index__ of a count, __iter__ of a row)
// that may change the lists being walked. So the three arguments are walked
// over tuples this module owns (a list is copied into one first), and a row
// is copied before the first item whose conversion can run code: the items
// stay alive and in place whatever the callbacks do to the caller's lists.

// `o` as a sequence that is not a str; TypeError naming `param` otherwise.
// Returns a list or tuple holding its items (`o` itself when it is one).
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

// The items of a list or tuple from as_item_sequence, as a tuple owned here.
Ref owned_items(Ref fast) {
    if (!fast || PyTuple_Check(fast.get())) return fast;
    return Ref::steal(PyList_AsTuple(fast.get()));
}

bool to_strings(PyObject* items, const char* param, std::vector<std::string>& out) {
    const Py_ssize_t n = PyTuple_GET_SIZE(items);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items, i);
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

// A held buffer export, released on scope exit.
class BufferView {
public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_ && lock_held()) PyBuffer_Release(&view_);
    }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    // true when `o` exports a C-contiguous buffer with these flags.
    bool get(PyObject* o, int flags) {
        if (PyObject_GetBuffer(o, &view_, flags) < 0) return false;
        held_ = true;
        return true;
    }
    const Py_buffer& operator*() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The deletion matrix as given: either a C-contiguous two-dimensional buffer
// of native int32 (a NumPy int32 array, as produced by deletion_matrix_np and
// by pickling), copied in one block and keeping its column count even with no
// rows, or a sequence of rows (a tuple owned here).
struct CountInput {
    BufferView block;
    bool is_block = false;
    Ref rows;  // when !is_block: a list or tuple; a tuple before the rows are walked

    std::size_t row_count() const {
        return is_block ? static_cast<std::size_t>((*block).shape[0])
                        : static_cast<std::size_t>(PySequence_Fast_GET_SIZE(rows.get()));
    }
};

bool is_int32_matrix(const Py_buffer& view) {
    const char* f = view.format ? view.format : "B";
    if (*f == '=' || *f == '@' || (*f == '<' && PY_LITTLE_ENDIAN) || (*f == '>' && !PY_LITTLE_ENDIAN)) ++f;
    const bool int32 = view.itemsize == 4 && (std::strcmp(f, "i") == 0 ||
                                              (sizeof(long) == 4 && std::strcmp(f, "l") == 0));
    return int32 && view.ndim == 2;
}

// The outer level of the deletion matrix only: nothing per row yet.
bool take_count_input(PyObject* o, const char* param, CountInput& out) {
    if (!PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
        if (out.block.get(o, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) && is_int32_matrix(*out.block)) {
            out.is_block = true;
            return true;
        }
        PyErr_Clear();
        out.block.release();
    }
    out.rows = as_item_sequence(o, param);
    return static_cast<bool>(out.rows);
}

// Copies the counts. `ragged` is set when a row's length differs from the
// first row's; that is reported only after every argument is converted.
bool to_counts(const CountInput& in, const char* param, msa::MsaRecord& record, bool& ragged) {
    if (in.is_block) {
        const Py_buffer& view = *in.block;
        // The exporter holds rows x cols elements, so the product cannot overflow.
        const auto rows = static_cast<std::size_t>(view.shape[0]);
        const auto cols = static_cast<std::size_t>(view.shape[1]);
        record.counts.resize(rows * cols);
        if (rows * cols != 0) std::memcpy(record.counts.data(), view.buf, rows * cols * 4);
        record.cols = cols;
        return true;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(in.rows.get());
    for (Py_ssize_t r = 0; r < n; ++r) {
        Ref row = as_item_sequence(PyTuple_GET_ITEM(in.rows.get(), r), param);
        if (!row) return false;
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(row.get());
        // No reservation from the first row's width: a wide first row over
        // many empty ones would set aside far more than the input holds.
        if (r == 0) {
            record.cols = static_cast<std::size_t>(m);
        } else if (static_cast<std::size_t>(m) != record.cols) {
            ragged = true;
        }
        // A list row is read in place while its items are exact ints, whose
        // conversion runs no caller code. At the first other item it is
        // copied: nothing has run since the walk began, so the copy is the
        // row as it was, and callbacks cannot change what is read.
        const std::size_t base = record.counts.size();
        record.counts.resize(base + static_cast<std::size_t>(m));  // grows geometrically
        std::int32_t* dst = record.counts.data() + base;
        Py_ssize_t c = 0;
        if (PyList_Check(row.get())) {
            PyObject** items = PySequence_Fast_ITEMS(row.get());
            for (; c < m && PyLong_CheckExact(items[c]); ++c) {
                if (!to_count(items[c], param, dst[c])) return false;
            }
            if (c == m) continue;
            row = owned_items(std::move(row));
            if (!row) return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(row.get());
        for (; c < m; ++c) {
            if (!to_count(items[c], param, dst[c])) return false;
        }
    }
    return true;
}

// --- members ---------------------------------------------------------------

constexpr const char* kCtorParams[] = {"sequences", "deletion_matrix", "descriptions"};
constexpr Signature kCtor{"Msa", kCtorParams, 3};
constexpr const char* kTruncateParams[] = {"max_seqs"};
constexpr Signature kTruncate{"truncate", kTruncateParams, 1};

// The three row counts are compared before any per-row work, so a refusal
// costs nothing whatever the claimed number of rows. Then the items are
// converted in parameter order, and the row widths checked last.
PyObject* msa_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!bind(kCtor, args, kwargs, a)) return nullptr;
    Ref sequences = as_item_sequence(a[0], "sequences");
    if (!sequences) return nullptr;
    CountInput counts;
    if (!take_count_input(a[1], "deletion_matrix", counts)) return nullptr;
    Ref descriptions = as_item_sequence(a[2], "descriptions");
    if (!descriptions) return nullptr;

    const auto rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(sequences.get()));
    if (counts.row_count() != rows ||
        static_cast<std::size_t>(PySequence_Fast_GET_SIZE(descriptions.get())) != rows) {
        PyErr_SetString(PyExc_ValueError, kLengthMismatch);
        return nullptr;
    }
    // Nothing has run caller code since the sizes were read: the copies hold
    // exactly the compared numbers of items.
    sequences = owned_items(std::move(sequences));
    if (!sequences) return nullptr;
    descriptions = owned_items(std::move(descriptions));
    if (!descriptions) return nullptr;
    if (!counts.is_block) {
        counts.rows = owned_items(std::move(counts.rows));
        if (!counts.rows) return nullptr;
    }

    msa::MsaRecord record;
    bool ragged = false;
    if (!to_strings(sequences.get(), "sequences", record.sequences)) return nullptr;
    if (!to_counts(counts, "deletion_matrix", record, ragged)) return nullptr;
    if (!to_strings(descriptions.get(), "descriptions", record.descriptions)) return nullptr;
    if (ragged) {
        PyErr_SetString(PyExc_ValueError, kRowMismatch);
        return nullptr;
    }
    record.rows = rows;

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
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread (see pyref.hpp)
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
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread (see pyref.hpp)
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
PyObject* guarded_get(PyObject* self, void* closure) {
    try {
        return Get(self, closure);
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread (see pyref.hpp)
    } catch (...) {
        return translate_current_exception();
    }
}

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    try {
        return msa_new(type, args, kwargs);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread (see pyref.hpp)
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

}  // namespace corvane::py
