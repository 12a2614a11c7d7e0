// The Python class Msa.
#include "lib/errors.hpp"
#include "lib/functions.hpp"

namespace corvane::py {
namespace {

PyObject* msa_new(PyTypeObject*, PyObject*, PyObject*) {
    return not_implemented("Msa");
}

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("Msa(sequences, deletion_matrix, descriptions)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(&msa_new)},
    {0, nullptr},
};

PyType_Spec g_spec = {"corvane.Msa", 0, 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyObject* create_msa_type() { return PyType_FromSpec(&g_spec); }

}  // namespace corvane::py
