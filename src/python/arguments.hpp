// Argument checks of the Python-facing functions, with CPython's wording.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qvn::python {

namespace py = pybind11;

// The UTF-8 text of a str argument; TypeError naming the argument otherwise.
std::string str_argument(const py::handle& value, std::string_view function, std::string_view argument);
// The same without a copy: the text stays valid while the str object lives (also with the
// interpreter lock released, since a str never changes).
std::string_view str_view_argument(const py::handle& value, std::string_view function, std::string_view argument);

}  // namespace qvn::python
