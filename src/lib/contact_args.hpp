// Argument conversion shared by the contact-search wrappers.
#pragma once

#include <optional>

#include "common/views.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/pyref.hpp"
#include "spatial/contacts.hpp"

namespace corvane::py {

// The converted (target, binder, cutoff, box_dims) of a contact search. The
// views are those of the arrays' final check; they stay valid while the
// arrays are held, that is until release_arrays() or destruction.
struct ContactArgs {
    std::optional<InputArray> target, binder;
    float cutoff = 0.0f;
    std::optional<spatial::Box> box;  // none: open space
    View2 target_view, binder_view;

    // Ends the borrows in reverse order of taking. Needs the interpreter lock.
    void release_arrays() noexcept {
        binder.reset();
        target.reset();
    }
};

// Converts target, binder, cutoff and box_dims (nullptr or None: open space)
// in that order, with the module's TypeError/ValueError for the first bad one,
// then checks both arrays again, because converting cutoff and box_dims runs
// caller code. Call nothing that can run Python code between this and the
// search. false with an exception set.
bool convert_contact_args(PyObject* target, PyObject* binder, PyObject* cutoff,
                          PyObject* box_dims, ContactArgs& out);

}  // namespace corvane::py
