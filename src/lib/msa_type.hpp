// The Python class Msa: an immutable wrapper holding one alignment record.
#pragma once

#include "lib/pyref.hpp"
#include "msa/record.hpp"

namespace corvane::py {

// Wraps a record in a new Msa object; PanicException if the object cannot be made.
PyObject* wrap_msa_record(msa::MsaRecord&& record);

}  // namespace corvane::py
