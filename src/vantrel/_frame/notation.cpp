// notation.cpp: how values are printed inside messages: list notation and number formats.
#include "vantrel/_frame/notation.h"

#include <string>

namespace notation {
nb::str list(nb::handle items) {
    PyObject* as_list = PySequence_List(items.ptr());
    if (!as_list) nb::raise_python_error();
    nb::object owned = nb::steal(as_list);
    PyObject* shown = PyObject_Repr(as_list);
    if (!shown) nb::raise_python_error();
    return nb::steal<nb::str>(shown);
}

nb::str fixed(double value, int decimals) {
    // The same conversion str.format uses, so ties go to the even digit of the
    // exact binary value and nan, inf and -0.0 print as Python prints them.
    char* digits = PyOS_double_to_string(value, 'f', decimals, 0, nullptr);
    if (!digits) nb::raise_python_error();
    std::string out(digits);
    PyMem_Free(digits);
    return nb::str(out.c_str());
}

nb::str percent(double value, int decimals) {
    nb::str number = fixed(value * 100.0, decimals);
    return nb::str((std::string(number.c_str()) + "%").c_str());
}
}  // namespace notation
