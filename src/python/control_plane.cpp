#include "python/control_plane.hpp"
#include "bridge/failed_call.hpp"
#include "python/interpreter_exit.hpp"
#include "json/fault.hpp"

#include <pthread.h>

#include <mutex>

namespace qvn::python {
namespace {

// Each bridge thread keeps one interpreter thread state for its whole life.
thread_local PyGILState_STATE thread_gil_state;
thread_local PyThreadState* thread_state = nullptr;
// Whether this thread holds the interpreter lock for a batch.
thread_local bool holding = false;

// Bridge threads attach to the interpreter and leave it one at a time. The interpreter lock
// wakes every thread waiting for it at each switch interval: a thousand threads starting (or
// ending) at once would each wake hundreds of times before its turn, and start and stop would
// grow with the square of `callback_permits`. Behind this mutex only one of them waits for the
// lock; the others sleep until woken once.
std::mutex* attach_mutex = new std::mutex;
// A child made by fork() takes a mutex of its own: a bridge thread of the parent may have held
// the parent's at that moment, and no thread of the child would ever let it go.
[[maybe_unused]] const int attach_mutex_renewed_in_child =
    pthread_atfork(nullptr, nullptr, [] { attach_mutex = new std::mutex; });

// The exception's type as the host wrote it: "KeyError", "json.decoder.JSONDecodeError". Errors
// raised while looking it up leave the name shorter, never fail the call.
std::string exception_type_name(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    std::string name;
    if (PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__")) {
        const char* text = PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
        if (text && std::string_view(text) != "builtins") {
            name = text;
            name += '.';
        }
        Py_DECREF(module);
    }
    PyErr_Clear();
    PyObject* qualified = PyType_GetQualName(type);
    const char* text = qualified ? PyUnicode_AsUTF8(qualified) : nullptr;
    name += text ? text : type->tp_name;
    Py_XDECREF(qualified);
    PyErr_Clear();
    return name;
}

// The public error an exception carries in `public_error_json`, if any. Any other exception is
// reported on standard error by its type (the client is told to ask for the logs).
std::expected<std::string, errors::PublicError> exception_result(PyObject* object, PyObject* name,
                                                                 std::string_view method) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::expected<std::string, errors::PublicError> result = std::unexpected(bridge::internal_bridge_error());
    if (value) {
        PyObject* attribute = PyObject_GetAttrString(value, "public_error_json");
        if (attribute && PyUnicode_Check(attribute)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(attribute, &size);
            if (text) {
                auto parsed = errors::read_public_error(std::string_view(text, static_cast<std::size_t>(size)));
                if (parsed) {
                    result = std::unexpected(std::move(*parsed));
                } else {
                    json::write_refused_reply(method, json::fault_in("public_error_json", std::move(parsed.error())));
                }
            }
        } else {
            PyErr_Clear();
            // An AttributeError is the method's absence only when the object has no such attribute.
            bool missing = PyErr_GivenExceptionMatches(value, PyExc_AttributeError) && !PyObject_HasAttr(object, name);
            bridge::report_failed_call(method, missing ? bridge::kMethodMissing : bridge::kMethodRaised,
                                       exception_type_name(value));
        }
        Py_XDECREF(attribute);
        PyErr_Clear();  // errors raised while looking at the exception are discarded
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return result;
}

std::expected<std::string, errors::PublicError> call_method(PyObject* object, std::string_view method,
                                                            std::string& argument) {
    PyObject* name = PyUnicode_FromStringAndSize(method.data(), static_cast<Py_ssize_t>(method.size()));
    PyObject* text = PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()), "surrogateescape");
    if (!name || !text) {
        Py_XDECREF(name);
        Py_XDECREF(text);
        PyErr_Clear();
        return std::unexpected(bridge::internal_bridge_error());
    }
    PyObject* returned = PyObject_CallMethodOneArg(object, name, text);
    Py_DECREF(text);
    if (!returned) {
        auto result = exception_result(object, name, method);
        Py_DECREF(name);
        return result;
    }
    Py_DECREF(name);
    // The error is made only when it is the result: every call would otherwise build its text.
    std::optional<std::string> answer;
    if (PyUnicode_Check(returned)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(returned, &size);
        if (utf8) {
            // Into the argument's storage when it fits: the answer is then freed by the thread
            // that made that storage, like the argument.
            if (argument.capacity() >= static_cast<std::size_t>(size)) {
                argument.assign(utf8, static_cast<std::size_t>(size));
                answer.emplace(std::move(argument));
            } else {
                answer.emplace(utf8, static_cast<std::size_t>(size));
            }
        } else {
            PyErr_Clear();  // lone surrogates
            json::write_refused_reply(method, json::fault_at("", "not text: lone surrogates"));
        }
    } else {
        json::write_refused_reply(method, json::fault_at("", "expected a str"));
    }
    Py_DECREF(returned);
    if (answer) return std::move(*answer);
    return std::unexpected(bridge::internal_bridge_error());
}

}  // namespace

PythonControlPlane::PythonControlPlane(PyObject* control_plane) : object_(control_plane) { Py_INCREF(object_); }

PythonControlPlane::~PythonControlPlane() {
    auto state = interpreter_exit::ensure();
    if (!state) return;  // the object is left to the exiting interpreter
    Py_DECREF(object_);
    PyGILState_Release(*state);
}

void PythonControlPlane::thread_started() {
    std::lock_guard one_at_a_time(*attach_mutex);
    auto state = interpreter_exit::ensure();
    if (!state) return;
    thread_gil_state = *state;
    thread_state = PyEval_SaveThread();
}

bool PythonControlPlane::batch_begins() {
    if (holding || !thread_state) return holding;
    if (!interpreter_exit::restore(thread_state)) return false;
    holding = true;
    return true;
}

std::expected<std::string, errors::PublicError> PythonControlPlane::invoke(std::string_view method,
                                                                           std::string& argument) {
    if (!holding) return std::unexpected(bridge::internal_bridge_error());
    return call_method(object_, method, argument);
}

void PythonControlPlane::batch_ends() {
    if (!holding) return;
    thread_state = PyEval_SaveThread();
    holding = false;
}

void PythonControlPlane::thread_exiting() {
    batch_ends();
    if (!thread_state) return;
    std::lock_guard one_at_a_time(*attach_mutex);
    if (!interpreter_exit::restore(thread_state)) {
        thread_state = nullptr;
        return;
    }
    // The constant is a literal, so its data is NUL-terminated.
    PyObject* returned = PyObject_CallMethod(object_, bridge::kCloseThreadResourcesMethod.data(), "s", "{}");
    Py_XDECREF(returned);
    PyErr_Clear();
    PyGILState_Release(thread_gil_state);
    thread_state = nullptr;
}

}  // namespace qvn::python
