// The exception-state calls of CPython 3.12, provided on 3.11.
#pragma once

#include "lib/pyref.hpp"

#if PY_VERSION_HEX < 0x030C0000
// Takes the pending exception out of the error state as a normalised instance carrying its
// traceback; returns nullptr, with nothing set, when none was pending.
static inline PyObject* PyErr_GetRaisedException(void) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

static inline void PyErr_SetRaisedException(PyObject* exc) {
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    // PyErr_Restore steals all three references, so the type gets its own and exc's reference
    // passes over.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}
#endif
