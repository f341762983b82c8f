// The Python face of the shared-memory blobs (transport/blob/blob.h): the
// exception BlobError, the BLOB_* constants, the class BlobRef and
// blob_close_after_fork, plus the helpers by which the RPC layer takes
// blobs out of BlobRef objects and reports blob failures.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <vector>

#include "proto/result.h"
#include "python/compat.h"
#include "transport/blob/blob.h"

namespace corvane::python {

// True when `obj` is a BlobRef object (the class cannot be subclassed).
bool is_blob_ref(PyObject* obj);

// A copy of the blob a BlobRef object holds: the same shared blob, no
// decoded handle, alive independently of the object. Closed "BlobRef is
// closed" when the object is closed.
// REQUIRES: is_blob_ref(obj)
Result<transport::blob::BlobRef, transport::blob::BlobError> clone_inner(PyObject* obj);

// Sets the Python BlobError with the error's display text; returns nullptr
// for the caller to return.
PyObject* raise_blob_error(const transport::blob::BlobError& error);

// Appends a copy (clone_inner) of each BlobRef in `seq`, in order; false
// with an exception set at the first failure: `seq` a str or not a
// sequence (TypeError "{what} '{type}' object is not a sequence of
// BlobRef"), an item that is not a BlobRef (TypeError "{what} '{type}'
// object is not a BlobRef"), or a closed one (BlobError). `what` names the
// argument, e.g. "argument 'blob_owners':".
bool clone_blob_refs(PyObject* seq, const char* what, std::vector<transport::blob::BlobRef>& out);

// A new BlobRef object holding `blob` (new reference, or nullptr with an
// exception set).
PyObject* new_blob_ref(transport::blob::BlobRef blob);

}  // namespace corvane::python
