// The Python class Msa: an immutable wrapper holding one alignment record.
#pragma once

#include "lib/pyref.hpp"
#include "msa/record.hpp"

namespace corvane::py {

// Wraps a record in a new Msa object; PanicException if the object cannot be made.
PyObject* wrap_msa_record(msa::MsaRecord&& record);

// The record inside an Msa, or nullptr when `o` is not an Msa. The record
// never changes and lives as long as the object.
const msa::MsaRecord* msa_record_of(PyObject* o);

}  // namespace corvane::py
