// Whether a Python object of one of the module's classes was initialised, read from pybind11's
// own record of its instance; and `__init__` made to refuse a second call.
//
// `Class.__new__(Class)` makes an instance whose C++ value was never constructed: pybind11 would
// hand the methods raw storage. Every method and every consumer of an instance (serve, the
// garbage collector) asks `initialised` first. pybind11 ignores a second `__init__` silently;
// `refuse_second_init` makes it a TypeError instead.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace qvn::python {

namespace py = pybind11;

// The C++ value of `object` when it is an instance of T (or of a Python subclass) whose
// `__init__` built that value; nullptr otherwise.
template <class T>
T* initialised(py::handle object) {
    const auto* type = py::detail::get_type_info(typeid(T));
    if (!type || !object || !PyObject_TypeCheck(object.ptr(), type->type)) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    const auto holder = instance->get_value_and_holder(type, false);
    if (!holder.inst || !holder.holder_constructed()) return nullptr;
    return holder.template value_ptr<T>();
}

inline constexpr std::string_view kInitNeverRan = "its __init__() was never called";

// The TypeError for an instance that was never initialised, naming its class; `why` says how
// (for a class without a constructor, where its instances come from).
inline py::type_error uninitialised_error(std::string_view class_name, std::string_view why = kInitNeverRan) {
    std::string message(class_name);
    message += " object is not initialised: ";
    message += why;
    return py::type_error(message);
}

// The value of `self` for a method; the TypeError above when it was never initialised.
template <class T>
T& initialised_self(py::handle self, std::string_view class_name, std::string_view why = kInitNeverRan) {
    T* value = initialised<T>(self);
    if (!value) throw uninitialised_error(class_name, why);
    return *value;
}

// `__init__` for T that raises TypeError on an instance already initialised, and otherwise calls
// pybind11's own `__init__` (which would ignore the second call). A native method descriptor,
// since pybind11 treats any function of its own named `__init__` as that constructor.
template <class T>
struct InitOnce {
    static inline PyObject* pybind11_init = nullptr;  // held for the life of the process
    static inline const char* class_name = nullptr;

    static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (initialised<T>(self)) {
            PyErr_Format(PyExc_TypeError, "%s.__init__() may be called only once: make a new %s instead",
                         class_name, class_name);
            return nullptr;
        }
        const Py_ssize_t count = PyTuple_GET_SIZE(args);
        PyObject* with_self = PyTuple_New(count + 1);
        if (!with_self) return nullptr;
        Py_INCREF(self);
        PyTuple_SET_ITEM(with_self, 0, self);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(args, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(with_self, i + 1, item);
        }
        PyObject* result = PyObject_Call(pybind11_init, with_self, kwargs);
        Py_DECREF(with_self);
        return result;
    }
};

// Replaces the class's pybind11 `__init__` (already defined) with the one above. `doc` is the
// docstring with its text signature line, as the pybind11 definition was given it.
template <class T>
void refuse_second_init(py::class_<T>& cls, const char* class_name, const char* doc) {
    InitOnce<T>::pybind11_init = py::object(cls.attr("__init__")).release().ptr();
    InitOnce<T>::class_name = class_name;
    static PyMethodDef definition = {"__init__",
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&InitOnce<T>::call)),
                                     METH_VARARGS | METH_KEYWORDS, doc};
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definition));
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = method;
}

}  // namespace qvn::python
