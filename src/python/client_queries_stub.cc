// Placeholders for the query members of Client and the view types until
// their own sources exist: no methods, no properties, no registrations.
#include "python/client.h"

namespace corvane::python {

std::span<const PyMethodDef> client_query_methods() { return {}; }
std::span<const PyGetSetDef> client_query_getsets() { return {}; }
int install_views(PyObject*) { return 0; }

}  // namespace corvane::python
