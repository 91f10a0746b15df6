/*
 * Checks that a Python argument is a str and gives its UTF-8 text, as a copy or as a view into the
 * object.
 */
#include "python/arguments.hpp"

namespace qvn::python {

std::string str_argument(const py::handle& value, std::string_view function, std::string_view argument) {
    return std::string(str_view_argument(value, function, argument));
}

std::string_view str_view_argument(const py::handle& value, std::string_view function, std::string_view argument) {
    if (!PyUnicode_Check(value.ptr())) {
        std::string message(function);
        message += "() argument '";
        message += argument;
        message += "' must be str, not ";
        message += Py_TYPE(value.ptr())->tp_name;
        throw py::type_error(message);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    // A str with a lone surrogate has no UTF-8 form; the error Python has already set is passed
    // on.
    if (!data) throw py::error_already_set();
    return std::string_view(data, static_cast<std::size_t>(size));
}

}  // namespace qvn::python
