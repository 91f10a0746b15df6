// The conformance fixture functions: the normalizers, encoders and failure mapping run on
// JSON fixtures, for parity tests against the host.
#include "errors.hpp"
#include "python/common.hpp"
#include "python/registration.hpp"

namespace qvn::python {

namespace {

std::string failure_public_error_fixture(const py::object& failure_class, const py::object& safe_message) {
    auto class_name = str_argument(failure_class, "failure_public_error_fixture", "failure_class");
    auto message = str_argument(safe_message, "failure_public_error_fixture", "safe_message");
    auto parsed = errors::failure_class_from_name(class_name);
    if (!parsed) throw py::value_error("unknown failure class: " + class_name);
    return errors::error_payload(errors::Failure::make(*parsed, std::move(message)).public_error());
}

}  // namespace

void register_fixture_functions(py::module_& m) {
    m.def("failure_public_error_fixture", &failure_public_error_fixture, py::arg("failure_class"),
          py::arg("safe_message"),
          "failure_public_error_fixture(failure_class, safe_message)\n--\n\n"
          "Map one failure class and safe message to the gateway's public-error JSON, for taxonomy parity tests "
          "against the host's `public_failure_error`.");
}

}  // namespace qvn::python
