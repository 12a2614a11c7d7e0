// Module creation: the single exported symbol PyInit_corvane, the function
// table in its fixed order and __all__.
#include <atomic>
#include <cstdint>

#include "lib/compat.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
// Exported by CPython 3.12 (declared only in its internal headers): ImportError
// and -1 when the running interpreter refuses single-phase extension modules.
extern "C" int _PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char* name);
#endif

namespace corvane::py {
namespace {

#define CORVANE_ENTRY(fn, sig)                                                         \
    PyMethodDef {                                                                      \
        #fn, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&guarded<fn>)), \
            METH_FASTCALL | METH_KEYWORDS, #fn sig "\n--\n\n"                          \
    }

PyMethodDef g_functions[] = {
    CORVANE_ENTRY(parse_pdb, "(path)"),
    CORVANE_ENTRY(calculate_rg, "(coords)"),
    CORVANE_ENTRY(calculate_rmsd_raw, "(coords1, coords2)"),
    CORVANE_ENTRY(calculate_rmsd_kabsch, "(coords1, coords2)"),
    CORVANE_ENTRY(calculate_rmsf, "(trajectory)"),
    CORVANE_ENTRY(superpose_trajectory,
                  "(trajectory, reference, *, fit_indices=None, rmsd_indices=None, fitted=False)"),
    CORVANE_ENTRY(find_interface_contacts, "(target, binder, cutoff, box_dims=None)"),
    CORVANE_ENTRY(find_interface_contacts_np,
                  "(target, binder, cutoff, box_dims=None, *, return_distances=False)"),
    CORVANE_ENTRY(parse_a3m, "(a3m_string)"),
    CORVANE_ENTRY(parse_a3m_file, "(path, *, max_seqs=None)"),
    CORVANE_ENTRY(parse_stockholm, "(stockholm_string)"),
    CORVANE_ENTRY(parse_stockholm_file, "(path, *, max_seqs=None)"),
    CORVANE_ENTRY(parse_structure, "(path, *, model=None, altloc='first')"),
    CORVANE_ENTRY(msa_features,
                  "(msas, *, alphabet='hhblits', poly_type='protein', dedup=True, max_rows=None)"),
};

#undef CORVANE_ENTRY

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "corvane",  // m_name
    "",         // m_doc
    0,          // m_size: no per-module state
    nullptr,    // m_methods: added by init_module below
    nullptr, nullptr, nullptr, nullptr,
};

constexpr std::int64_t kNoInterpreter = -1;
std::atomic<std::int64_t> g_interpreter{kNoInterpreter};
PyObject* g_module = nullptr;     // created once, kept for the process
PyObject* g_msa_type = nullptr;   // created once, kept for the process
PyObject* g_structure_type = nullptr;

// Appends `name` to __all__ (creating it the first time), then sets the attribute.
bool add_public(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyDict_GetItemString(PyModule_GetDict(module), "__all__");  // borrowed
    if (all == nullptr) {
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh || PyModule_AddObjectRef(module, "__all__", fresh.get()) < 0) return false;
        all = fresh.get();
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all, text.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

bool init_module(PyObject* module) {
    if (g_msa_type == nullptr) {
        g_msa_type = create_msa_type();
        if (g_msa_type == nullptr) {
            Ref cause = Ref::steal(PyErr_GetRaisedException());
            Ref err = Ref::steal(PyObject_CallFunction(
                PyExc_RuntimeError, "s", "An error occurred while initializing class Msa"));
            if (!err) return false;
            if (cause) PyException_SetCause(err.get(), cause.release());
            PyErr_SetRaisedException(err.release());
            return false;
        }
    }
    if (!add_public(module, "Msa", g_msa_type)) return false;
    if (g_structure_type == nullptr) {
        g_structure_type = create_structure_type();
        if (g_structure_type == nullptr) return false;
    }
    if (!add_public(module, "Structure", g_structure_type)) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return false;
    for (PyMethodDef& def : g_functions) {
        Ref fn = Ref::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
        if (!fn) return false;
        Ref fn_name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
        if (!fn_name) return false;
        const char* name = PyUnicode_AsUTF8(fn_name.get());
        if (name == nullptr || !add_public(module, name, fn.get())) return false;
    }
    return true;
}

PyObject* create_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    // Python 3.12 runs this function in an isolated sub-interpreter and only
    // afterwards refuses the module there. Refuse first, so that a refused
    // import records nothing (3.13 runs it in the main interpreter instead).
    if (interp != PyInterpreterState_Main() &&
        _PyImport_CheckSubinterpIncompatibleExtensionAllowed("corvane") < 0) {
        return nullptr;
    }
#endif
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1) return nullptr;
    std::int64_t expected = kNoInterpreter;
    if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "corvane does not support sub-interpreters: it can only be imported "
                        "by the interpreter that imported it first");
        return nullptr;
    }
    if (g_module != nullptr) return Py_NewRef(g_module);

    Ref module = Ref::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (!init_module(module.get())) return nullptr;  // the module object is dropped
    g_module = Py_NewRef(module.get());
    return module.release();
}

}  // namespace
}  // namespace corvane::py

PyMODINIT_FUNC PyInit_corvane(void) {
    try {
        return corvane::py::create_module();
    } catch (...) {
        return corvane::py::translate_current_exception();
    }
}
