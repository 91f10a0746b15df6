// The extension module: multi-phase initialization whose one execution step adds the
// classes, functions and attributes in their fixed order.
#include <pybind11/pybind11.h>

#include "python/arguments.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registration.hpp"

namespace py = pybind11;

namespace {

int exec_module(PyObject* module) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "qvn_gateway_native: the execution step needs a module object");
        return -1;
    }
    // pybind11 supports one interpreter: its type registry is per process, and it takes the
    // interpreter lock with the PyGILState calls, which serve the main interpreter only (loaded
    // first in a subinterpreter, the import waited for ever). Refused before pybind11 runs.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "qvn_gateway_native cannot be imported in a subinterpreter: import it in the main "
                        "interpreter only");
        return -1;
    }
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        py::options options;
        options.disable_function_signatures();
        qvn::python::register_shutdown_handle_class(m);
        qvn::python::register_regex_detector_class(m);
        qvn::python::register_capture_collector_class(m);
        qvn::python::register_capture_response_class(m);
        qvn::python::register_shutdown_handle_function(m);
        qvn::python::register_serve(m);
        qvn::python::register_metrics(m);
        qvn::python::register_fixture_functions(m);
        // Before the interpreter finalizes, serves under way stop and the gateway's threads let
        // Python be.
        qvn::python::interpreter_exit::register_hook();
        m.attr("__version__") = "0.3.150";
        m.attr("AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION") = 1;
        m.attr("GUARDRAIL_CONTRACT_VERSION") = 3;
        m.attr("MODEL_STAGE_CONTRACT_VERSION") = 1;
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "qvn_gateway_native",
    "The qvn_gateway_native extension module.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_qvn_gateway_native() { return PyModuleDef_Init(&module_definition); }
