// The Python class Structure and parse_structure. A Structure holds one
// read-only NumPy array per atom property, created once when the structure is
// made; the attributes hand out those same arrays.
#include <Python.h>

#include <algorithm>
#include <iterator>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "cif/reader.hpp"
#include "common/atom_table.hpp"
#include "common/pool.hpp"
#include "common/structure_format.hpp"
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"
#include "lib/numpy_bridge.hpp"
#include "pdb/reader.hpp"

namespace corvane::py {
namespace {

// Indexes kFields, the arrays of a StructureObject and the getset closures; all three must keep
// this order, and kFieldCount sizes them.
enum Field : std::size_t {
    kCoord,
    kAtomId,
    kAtomName,
    kAltlocId,
    kResName,
    kChainId,
    kResId,
    kInsCode,
    kOccupancy,
    kBFactor,
    kSegmentId,
    kElement,
    kCharge,
    kHetero,
    kLabelAsymId,
    kLabelSeqId,
    kLabelEntityId,
    kModelNumber,
    kFieldCount
};

struct FieldInfo {
    // The attribute name, which is also the key in the pickled dict.
    const char* name;
    FrozenElem elem;
    std::size_t min_width;  // text columns: the narrowest dtype
};

// min_width sets a floor on text array widths: atom_name is at least "<U6" even when every name is
// shorter.
constexpr FieldInfo kFields[kFieldCount] = {
    {"coord", FrozenElem::F32, 0},
    {"atom_id", FrozenElem::I32, 0},
    {"atom_name", FrozenElem::Text, 6},
    {"altloc_id", FrozenElem::Text, 1},
    {"res_name", FrozenElem::Text, 5},
    {"chain_id", FrozenElem::Text, 4},
    {"res_id", FrozenElem::I32, 0},
    {"ins_code", FrozenElem::Text, 1},
    {"occupancy", FrozenElem::F32, 0},
    {"b_factor", FrozenElem::F32, 0},
    {"segment_id", FrozenElem::Text, 4},
    {"element", FrozenElem::Text, 2},
    {"charge", FrozenElem::I8, 0},
    {"hetero", FrozenElem::Bool, 0},
    {"label_asym_id", FrozenElem::Text, 4},
    {"label_seq_id", FrozenElem::I32, 0},
    {"label_entity_id", FrozenElem::Text, 4},
    {"model_number", FrozenElem::I32, 0},
};

struct StructureObject {
    PyObject_HEAD
    PyObject* arrays[kFieldCount];
    // The model count shown by repr; it is 1 whenever a single model was selected.
    std::size_t models;
    // The atom count per model, which is also the value of len().
    std::size_t atoms;
};

// Set by create_structure_type; wrap_table needs it because parse_structure receives no type
// argument.
PyTypeObject* g_type = nullptr;

StructureObject* as_structure(PyObject* self) { return reinterpret_cast<StructureObject*>(self); }

// A new Structure taking over `arrays` (each set); nullptr with an exception set.
PyObject* make_structure(PyTypeObject* type, Ref (&arrays)[kFieldCount], std::size_t models,
                         std::size_t atoms) {
    // On failure, the caller's Refs still own the arrays and free them.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    StructureObject* s = as_structure(self);
    // Ownership moves from the caller's Refs into the object.
    for (std::size_t f = 0; f < kFieldCount; ++f) s->arrays[f] = arrays[f].release();
    s->models = models;
    s->atoms = atoms;
    return self;
}

// --- from an AtomTable -------------------------------------------------------

// One result array still to be filled from its column.
struct Job {
    Field field;
    // Where run_job writes; it points into the array created beforehand.
    void* dst = nullptr;
    std::size_t width = 0;   // text columns: code points per element
    bool zero = false;       // created zero-filled, nothing to copy
};

// An empty column (size 0) means no value was read, so every row gets blank; otherwise only the
// selected rows are copied. Either way the column is cleared afterwards to free its memory early.
template <class T>
void fill_numbers(Chunked<T>& column, void* dst, const std::vector<std::size_t>* rows, std::size_t count,
                  T blank) {
    T* out = static_cast<T*>(dst);
    if (column.size() == 0) {
        std::fill(out, out + count, blank);
    } else {
        column.copy_out(out, rows, 0, true);
    }
    column.clear();
}

// Fills one result array and frees its column. Allocates nothing, throws nothing.
void run_job(AtomTable& t, const Job& job, const std::vector<std::size_t>* rows, std::size_t atoms) {
    // The array was created zero-filled and already holds the result.
    if (job.zero) return;
    switch (job.field) {
        case kCoord: {
            auto* dst = static_cast<Xyz*>(job.dst);
            // Without a row selection, all models are copied in one pass.
            if (rows == nullptr) {
                t.coord.copy_out(dst, nullptr, 0, true);
            } else {
                // Each model's block starts at m × t.atoms in the column and at m × atoms in the
                // result. With 10 atoms per model and 8 kept, model 1 reads from row 10 and writes
                // at element 8.
                for (std::size_t m = 0; m < t.models(); ++m) {
                    t.coord.copy_out(dst + m * atoms, rows, m * t.atoms, true);
                }
            }
            t.coord.clear();
            return;
        }
        case kAtomId: return fill_numbers(t.atom_id, job.dst, rows, atoms, kBlankInt);
        case kResId: return fill_numbers(t.res_id, job.dst, rows, atoms, kBlankInt);
        case kLabelSeqId: return fill_numbers(t.label_seq_id, job.dst, rows, atoms, kBlankInt);
        case kOccupancy: return fill_numbers(t.occupancy, job.dst, rows, atoms, kBlankOccupancy);
        case kBFactor: return fill_numbers(t.b_factor, job.dst, rows, atoms, kBlankBFactor);
        case kCharge: return fill_numbers(t.charge, job.dst, rows, atoms, kBlankCharge);
        case kHetero: return fill_numbers(t.hetero, job.dst, rows, atoms, std::uint8_t{0});
        // Model numbers are copied after the workers finish, not here.
        case kModelNumber: return;
        default: break;
    }
    TextColumn* text = nullptr;
    switch (job.field) {
        case kAtomName: text = &t.atom_name; break;
        case kAltlocId: text = &t.altloc_id; break;
        case kResName: text = &t.res_name; break;
        case kChainId: text = &t.chain_id; break;
        case kInsCode: text = &t.ins_code; break;
        case kSegmentId: text = &t.segment_id; break;
        case kElement: text = &t.element; break;
        case kLabelAsymId: text = &t.label_asym_id; break;
        case kLabelEntityId: text = &t.label_entity_id; break;
        default: return;
    }
    // Writes job.width UTF-32 code points per element, the width the array was created with.
    text->copy_out(static_cast<char32_t*>(job.dst), job.width, rows, 0, true);
}

// Returns the text columns; a null result sends wrap_table to its numeric branch.
const TextColumn* text_column(const AtomTable& t, Field f) {
    switch (f) {
        case kAtomName: return &t.atom_name;
        case kAltlocId: return &t.altloc_id;
        case kResName: return &t.res_name;
        case kChainId: return &t.chain_id;
        case kInsCode: return &t.ins_code;
        case kSegmentId: return &t.segment_id;
        case kElement: return &t.element;
        case kLabelAsymId: return &t.label_asym_id;
        case kLabelEntityId: return &t.label_entity_id;
        default: return nullptr;
    }
}

// Lists the fields whose array is created zero-filled, and skipped by run_job, when the column
// read nothing. Occupancy is not among them, so an empty occupancy column is filled with its blank
// value instead.
bool all_blank_zero(const AtomTable& t, Field f) {
    switch (f) {
        case kAtomId: return t.atom_id.size() == 0;
        case kResId: return t.res_id.size() == 0;
        case kLabelSeqId: return t.label_seq_id.size() == 0;
        case kCharge: return t.charge.size() == 0;
        case kHetero: return t.hetero.size() == 0;
        case kBFactor: return t.b_factor.size() == 0;
        default: return false;
    }
}

// Fill order: the two halves of this list carry about the same number of
// bytes, since the pool splits it in two on a two-core machine.
constexpr Field kFillOrder[] = {kCoord,     kChainId,   kElement,    kAtomId,      kResId,
                                kOccupancy, kBFactor,   kCharge,     kAtomName,    kResName,
                                kAltlocId,  kInsCode,   kSegmentId,  kHetero,      kLabelAsymId,
                                kLabelSeqId, kLabelEntityId};

// Turns the table into a Structure. Every array is created first (memory
// that is only reserved until written), then filled on the worker pool, each
// column freed as soon as its array is written.
// `single`: one model was selected, so coord is (atoms, 3).
PyObject* wrap_table(AtomTable& t, const std::optional<std::vector<std::size_t>>& keep, bool single) {
    const std::vector<std::size_t>* rows = keep ? &*keep : nullptr;
    const std::size_t models = t.models();
    // With no models there are no atoms, even if the table counted some.
    const std::size_t atoms = models == 0 ? 0 : (rows ? rows->size() : t.atoms);
    Ref arrays[kFieldCount];
    // 17 jobs, one for every field except model_number.
    constexpr std::size_t kJobs = std::size(kFillOrder);
    Job jobs[kJobs];
    // A rough size of everything to be written, which decides whether the pool is used.
    std::size_t bytes = 0;

    // All arrays are created with the lock held, before any worker runs; a failed creation returns
    // with the exception set, and the Refs created so far free their arrays.
    for (std::size_t j = 0; j < kJobs; ++j) {
        Job& job = jobs[j];
        job.field = kFillOrder[j];
        const FieldInfo& info = kFields[job.field];
        std::optional<FrozenArray> array;
        if (job.field == kCoord) {
            const std::size_t dims3[3] = {models, atoms, 3};
            const std::size_t dims2[2] = {atoms, 3};
            array = single ? FrozenArray::create(dims2, FrozenElem::F32)
                           : FrozenArray::create(dims3, FrozenElem::F32);
            // Three float32 values per atom per model: 12 bytes.
            bytes += 12 * models * atoms;
        } else if (const TextColumn* text = text_column(t, job.field)) {
            // The widest selected text, but never narrower than the field's floor.
            job.width = std::max(info.min_width, text->width(rows));
            job.zero = text->all_empty();
            const std::size_t dims[1] = {atoms};
            array = FrozenArray::create(dims, FrozenElem::Text, job.width, job.zero);
            // One UTF-32 code point takes 4 bytes. With 50,000 atoms, one model and every text at
            // its floor (31 code points over the nine fields), text adds 6.2 MB, coord 0.6 MB and
            // the seven numeric fields 1.4 MB: 8.2 MB, just under kParallelBytes (8,388,608).
            bytes += 4 * job.width * atoms;
        } else {
            job.zero = all_blank_zero(t, job.field);
            const std::size_t dims[1] = {atoms};
            array = FrozenArray::create(dims, info.elem, 0, job.zero);
            // Each numeric field is counted as 4 bytes per atom, whatever its element size.
            bytes += 4 * atoms;
        }
        if (!array) return nullptr;
        job.dst = array->data();
        arrays[job.field] = array->take();
    }
    // Waking the workers costs more than filling a small structure's arrays.
    constexpr std::size_t kParallelBytes = std::size_t{8} << 20;
    // The fills touch only memory reserved above and no Python objects, so they run with the lock
    // released; each job writes its own array and frees its own column.
    without_gil([&] {
        // Below 8 MiB the weight passed is 0 instead of the byte count.
        parallel_rows(kJobs, bytes < kParallelBytes ? 0 : bytes, [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) run_job(t, jobs[j], rows, atoms);
        });
    });
    {
        const std::size_t dims[1] = {models};
        auto numbers = FrozenArray::create(dims, FrozenElem::I32);
        if (!numbers) return nullptr;
        // model_number is copied directly from the table, one int32 per model.
        if (models > 0) std::memcpy(numbers->data(), t.model_number.data(), models * sizeof(std::int32_t));
        arrays[kModelNumber] = numbers->take();
    }
    if (g_type == nullptr) return panic("class Structure is not initialised");
    // models is reported as 1 when a single model was selected.
    return make_structure(g_type, arrays, single ? 1 : models, atoms);
}

// --- Python members -------------------------------------------------------------

constexpr const char* kCtorParams[] = {"arrays"};
constexpr Signature kCtor{"Structure", kCtorParams, 1};

// Structure(arrays): rebuilt from a mapping of attribute name to array, as
// pickling does. Every array is copied into a new read-only one.
PyObject* structure_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[1];
    if (!bind(kCtor, args, kwargs, a)) return nullptr;
    if (!PyDict_Check(a[0])) {
        argument_type_error("arrays", "expected a dict of arrays, got %s", Py_TYPE(a[0])->tp_name);
        return nullptr;
    }
    // Own every value before converting any: a conversion may run Python code
    // that changes the dict.
    Ref values[kFieldCount];
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        // A missing key raises ValueError naming the first missing field in kFields order.
        PyObject* v = PyDict_GetItemString(a[0], kFields[f].name);  // borrowed
        if (v == nullptr) {
            // PyDict_GetItemString may have failed with its own error.
            if (PyErr_Occurred()) return nullptr;
            PyErr_Format(PyExc_ValueError, "argument 'arrays': missing '%s'", kFields[f].name);
            return nullptr;
        }
        values[f] = Ref::borrow(v);
    }
    Ref arrays[kFieldCount];
    std::size_t dims[3];
    int nd = 0;
    // coord fixes the shape every other field is checked against: (atoms, 3) or (models, atoms,
    // 3).
    auto coord = FrozenArray::copy_of(values[kCoord].get(), FrozenElem::F32, 2, 3, 0, "arrays", dims, nd);
    if (!coord) return nullptr;
    arrays[kCoord] = coord->take();
    // copy_of limited nd to 2 or 3, so dims[nd - 1] is the last axis.
    if (dims[nd - 1] != 3) {
        PyErr_SetString(PyExc_ValueError, "argument 'arrays': 'coord' must end in an axis of 3");
        return nullptr;
    }
    const bool single = nd == 2;
    const std::size_t atoms = dims[nd - 2];
    const std::size_t models = single ? 1 : dims[0];
    // A coord of shape (0, 0, 3) is accepted, but (0, 5, 3) is refused.
    if (models == 0 && atoms != 0) {
        PyErr_SetString(PyExc_ValueError, "argument 'arrays': 'coord' has atoms but no models");
        return nullptr;
    }
    // Every field after coord is one-dimensional.
    for (std::size_t f = kAtomId; f < kFieldCount; ++f) {
        std::size_t d[3];
        int n = 0;
        auto copy = FrozenArray::copy_of(values[f].get(), kFields[f].elem, 1, 1, kFields[f].min_width,
                                         "arrays", d, n);
        if (!copy) return nullptr;
        // model_number has one entry per model (one when coord is 2-D); every other field has one
        // per atom.
        const std::size_t want = f == kModelNumber ? (single ? 1 : models) : atoms;
        if (d[0] != want) {
            PyErr_Format(PyExc_ValueError, "argument 'arrays': '%s' has %zu entries, expected %zu",
                         kFields[f].name, d[0], want);
            return nullptr;
        }
        arrays[f] = copy->take();
    }
    return make_structure(type, arrays, models, atoms);
}

void structure_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Py_CLEAR leaves each slot null after dropping its reference.
    for (PyObject*& a : as_structure(self)->arrays) Py_CLEAR(a);
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type, which is dropped after the memory
    // is freed.
    Py_DECREF(type);
}

Py_ssize_t structure_len(PyObject* self) { return static_cast<Py_ssize_t>(as_structure(self)->atoms); }

PyObject* structure_get(PyObject* self, void* closure) {
    const auto f = reinterpret_cast<std::uintptr_t>(closure);
    // Each access returns the same array object with a new reference.
    return Py_NewRef(as_structure(self)->arrays[f]);
}

PyObject* structure_repr(PyObject* self) {
    const StructureObject* s = as_structure(self);
    return PyUnicode_FromFormat("Structure(models=%zu, atoms=%zu)", s->models, s->atoms);
}

// Returns (type, (state,)), so unpickling calls Structure(state), and structure_new copies the
// arrays back.
PyObject* structure_reduce(PyObject* self, PyObject*) {
    Ref state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (PyDict_SetItemString(state.get(), kFields[f].name, as_structure(self)->arrays[f]) < 0) return nullptr;
    }
    return Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get());
}

// C++ exceptions must not cross into the interpreter; translate_current_exception turns the active
// one into a Python exception and its result is returned.
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    try {
        return structure_new(type, args, kwargs);
    } catch (...) {
        return translate_current_exception();
    }
}

PyObject* guarded_reduce(PyObject* self, PyObject* arg) noexcept {
    try {
        return structure_reduce(self, arg);
    } catch (...) {
        return translate_current_exception();
    }
}

// Each getter receives its field index through the closure; with no setter, the attributes are
// read-only.
#define CORVANE_FIELD(f) \
    { kFields[f].name, &structure_get, nullptr, nullptr, reinterpret_cast<void*>(std::uintptr_t{f}) }

PyGetSetDef g_getset[] = {
    CORVANE_FIELD(kCoord),        CORVANE_FIELD(kAtomId),       CORVANE_FIELD(kAtomName),
    CORVANE_FIELD(kAltlocId),     CORVANE_FIELD(kResName),      CORVANE_FIELD(kChainId),
    CORVANE_FIELD(kResId),        CORVANE_FIELD(kInsCode),      CORVANE_FIELD(kOccupancy),
    CORVANE_FIELD(kBFactor),      CORVANE_FIELD(kSegmentId),    CORVANE_FIELD(kElement),
    CORVANE_FIELD(kCharge),       CORVANE_FIELD(kHetero),       CORVANE_FIELD(kLabelAsymId),
    CORVANE_FIELD(kLabelSeqId),   CORVANE_FIELD(kLabelEntityId), CORVANE_FIELD(kModelNumber),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef CORVANE_FIELD

PyMethodDef g_methods[] = {
    {"__reduce__", &guarded_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Structure(arrays)\n--\n\n"
                                  "Atoms of a structure file: one read-only NumPy array per atom property.")},
    {Py_tp_getset, g_getset},
    {Py_tp_methods, g_methods},
    {Py_tp_new, reinterpret_cast<void*>(&guarded_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&structure_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&structure_repr)},
    {Py_sq_length, reinterpret_cast<void*>(&structure_len)},
    {0, nullptr},
};

// corvane.Structure: not subclassable, no instance dict, so no attribute can be set.
PyType_Spec g_spec = {"corvane.Structure", static_cast<int>(sizeof(StructureObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, g_slots};

// --- parse_structure -------------------------------------------------------

constexpr const char* kParams[] = {"path", "model", "altloc"};
constexpr Signature kParseStructure{"parse_structure", kParams, 1, 1};  // model, altloc: keyword-only

// `model`: None (0) or a nonzero int; TypeError / ValueError otherwise.
bool to_model(PyObject* o, long long& model) {
    // Zero stands for "no model selected".
    model = 0;
    if (o == nullptr || o == Py_None) return true;
    // bool is an int subclass but is refused; any other object with __index__ is accepted.
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        argument_type_error("model", "expected int or None, got %s", Py_TYPE(o)->tp_name);
        return false;
    }
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) {
        prefix_type_error("model");
        return false;
    }
    int overflow = 0;
    model = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (model == -1 && PyErr_Occurred()) return false;
    // Values beyond long long and 0 are refused; negative values count from the last model.
    if (overflow != 0 || model == 0) {
        PyErr_Format(PyExc_ValueError, "model %R is out of range: models count from 1 (or from -1 at the end)",
                     index.get());
        return false;
    }
    return true;
}

bool to_altloc(PyObject* o, AltlocRule& rule) {
    // An absent argument selects "first".
    rule = AltlocRule::First;
    if (o == nullptr) return true;
    const auto text = to_text(o, "altloc");
    if (!text) return false;
    if (*text == "first") {
        rule = AltlocRule::First;
    } else if (*text == "occupancy") {
        rule = AltlocRule::Occupancy;
    } else if (*text == "all") {
        rule = AltlocRule::All;
    } else {
        PyErr_Format(PyExc_ValueError, "altloc must be 'first', 'occupancy' or 'all', got %R", o);
        return false;
    }
    return true;
}

}  // namespace

PyObject* create_structure_type() {
    PyObject* type = PyType_FromSpec(&g_spec);
    // The pointer is kept without a reference of its own; the caller receives the reference.
    if (type != nullptr) g_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

PyObject* parse_structure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    // path is positional; model and altloc are keyword-only.
    if (!bind(kParseStructure, args, nargs, kwnames, a)) return nullptr;
    const auto path = to_text(a[0], "path");
    if (!path) return nullptr;
    long long model = 0;
    if (!to_model(a[1], model)) return nullptr;
    AltlocRule rule;
    if (!to_altloc(a[2], rule)) return nullptr;

    // signal_raised takes the lock briefly from the reading thread, so Ctrl-C or a raising signal
    // handler stops a long read.
    auto check = [] { return signal_raised(); };
    const StopCheck stop(check);
    // Everything the read needs was converted from Python objects before the lock is released.
    auto read = without_gil([&]() -> Outcome<AtomTable> {
        // One opening: the start tells the format and is read again by the reader.
        auto opened = ByteSource::open(*path, stop);
        // Failures travel as Outcome values and are raised only once the lock is back.
        if (!opened) return std::move(opened).failure();
        ByteSource& source = opened.value();
        SniffedSource sniffed(source);
        auto format = sniffed.sniff();
        if (!format) return std::move(format).failure();
        if (format.value() == StructureFormat::Cif) return cif::read_cif_from(source, sniffed.fill(), {model});
        // Counting PDB models from the end takes two passes: a regular file is opened again.
        if (model < 0 && source.file_size() >= 0) return pdb::read_structure_file(*path, model, stop);
        // A positive model, no model at all, or a negative model on a source without a file size
        // is read in one pass from the sniffed source.
        return pdb::read_structure_fill(sniffed.fill(), model);
    });
    // raise turns the failure into a Python exception.
    if (!read) return raise(read.failure());
    AtomTable& table = read.value();
    // Alternate locations are resolved without the lock; when keep holds no selection, wrap_table
    // copies every row.
    auto keep = without_gil([&] { return select_altloc(table, rule); });
    // model != 0 means one model was selected, which gives coord the shape (atoms, 3).
    return wrap_table(table, keep, model != 0);
}

}  // namespace corvane::py
