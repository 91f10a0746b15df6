// Each group of the module's names registers itself; module.cpp calls them in the fixed order.
#pragma once
#include <pybind11/pybind11.h>

namespace qvn::python {

namespace py = pybind11;

void register_shutdown_handle_class(py::module_& m);     // ShutdownHandle
void register_regex_detector_class(py::module_& m);      // RegexDetector
void register_capture_collector_class(py::module_& m);   // CaptureCollector
void register_capture_response_class(py::module_& m);    // CaptureResponse
void register_shutdown_handle_function(py::module_& m);  // shutdown_handle
void register_serve(py::module_& m);                     // serve
void register_metrics(py::module_& m);                   // metrics_snapshot_json
void register_fixture_functions(py::module_& m);         // the conformance fixture functions

}  // namespace qvn::python
