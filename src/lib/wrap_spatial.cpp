// Python wrapper of the contact search.
#include "lib/args.hpp"
#include "lib/errors.hpp"
#include "lib/functions.hpp"

namespace corvane::py {
namespace {
constexpr const char* kParams[] = {"target", "binder", "cutoff", "box_dims"};
constexpr Signature kContacts{"find_interface_contacts", kParams, 3};
}  // namespace

PyObject* find_interface_contacts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    PyObject* a[4];
    if (!bind(kContacts, args, nargs, kwnames, a)) return nullptr;
    return not_implemented("find_interface_contacts");
}

}  // namespace corvane::py
