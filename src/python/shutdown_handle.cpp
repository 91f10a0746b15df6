// ShutdownHandle: the embedder-owned stop signal of one serve call.
#include "python/shutdown_handle.hpp"

#include "python/instance.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registration.hpp"

namespace qvn::python {

// channel_ is declared before receiver_ in the class, so it already holds the channel when the
// receiver is built from it.
ShutdownHandle::ShutdownHandle()
    : channel_(std::make_shared<server::ShutdownChannel>()),
      receiver_(std::make_unique<server::ShutdownChannel::Receiver>(channel_)) {}

void ShutdownHandle::request_shutdown() {
    // The lock covers only the copy of the pointer. request() then runs with sender_mutex_ free,
    // and the local reference keeps the channel alive until the call returns.
    std::shared_ptr<server::ShutdownChannel> channel;
    {
        std::lock_guard lock(sender_mutex_);
        channel = channel_;
    }
    if (channel) channel->request();
}

std::unique_ptr<server::ShutdownChannel::Receiver> ShutdownHandle::take_receiver() {
    std::lock_guard lock(receiver_mutex_);
    // Moving out leaves receiver_ null, so a second call returns a null pointer that the caller
    // has to check for.
    return std::move(receiver_);
}

namespace {

// A native method descriptor (not pybind11's instancemethod) so that the "$self" text
// signature reads the way Python tools expect on both the class and its instances.
PyObject* request_shutdown_method(PyObject* self, PyObject*) {
    // CPython calls this through a plain C function pointer, so no pybind11 dispatcher stands
    // above it to translate exceptions. Each handler sets the Python error and returns null, which
    // is how a C method reports failure.
    try {
        auto& handle = initialised_self<ShutdownHandle>(self, "ShutdownHandle", kMadeByShutdownHandle);
        {
            // The inner block ends this guard before Py_RETURN_NONE and, when the request throws,
            // before a handler calls the Python API.
            interpreter_exit::Unlocked released;
            handle.request_shutdown();
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The descriptor keeps a pointer to this definition instead of a copy, so it needs static storage.
PyMethodDef request_shutdown_definition = {
    "request_shutdown", &request_shutdown_method, METH_NOARGS,
    "request_shutdown($self)\n--\n\nRequest one graceful stop; later calls are no-ops."};

}  // namespace

void register_shutdown_handle_class(py::module_& m) {
    py::class_<ShutdownHandle> cls(m, "ShutdownHandle",
                                   "Embedder-owned stop signal for one `serve` call.\n\n"
                                   "Create it with `shutdown_handle()` and pass it to `serve`; the server then stops "
                                   "gracefully on either a process signal (SIGINT or SIGTERM) or `request_shutdown`. "
                                   "A host that runs the data plane on a background thread, which cannot receive "
                                   "SIGINT, stops it programmatically this way.");
    // PyDescr_NewMethod returns a new reference, which reinterpret_steal adopts without another
    // increment. On failure it returns null with the Python error set, and error_already_set picks
    // that up.
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &request_shutdown_definition));
    if (!method) throw py::error_already_set();
    cls.attr("request_shutdown") = method;
}

void register_shutdown_handle_function(py::module_& m) {
    // The class binds no constructor, so Python code gets a usable handle from this factory; the
    // returned unique_ptr passes ownership to the Python object.
    m.def(
        "shutdown_handle", [] { return std::make_unique<ShutdownHandle>(); },
        "shutdown_handle()\n--\n\nCreate one stop handle to pass to `serve`.");
}

}  // namespace qvn::python
