// RegexDetector: construction from one JSON spec, and the two scans, run with the interpreter
// lock released.
#include "python/regex_detector.hpp"

#include "python/arguments.hpp"
#include "python/instance.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registration.hpp"

#include <optional>
#include <string>
#include <variant>

namespace qvn::python {
namespace {

namespace detector = guardrails::detector;

// Each docstring here begins with a signature closed by a "--" line: CPython takes that part as
// the text signature and shows only the rest as the documentation.
constexpr const char* kClassDoc =
    "RegexDetector(spec_json)\n--\n\n"
    "One compiled deterministic guardrail rule, owned by the control plane.\n"
    "\n"
    "The control plane compiles each authored `regex` adapter once at policy\n"
    "load and reuses the handle for every request: in python for the input\n"
    "chain, and inside the data plane for a deterministic output chain. A rule\n"
    "the native detector cannot express raises at construction, and the caller\n"
    "keeps the python adapter for it.";

constexpr const char* kInitDoc =
    "__init__($self, spec_json)\n--\n\n"
    "Compile one rule from its JSON spec; ValueError when the native detector cannot express it.";

constexpr const char* kMatchesDoc =
    "matches($self, text)\n--\n\n"
    "Whether one subject matches at all, without building a replacement.";

constexpr const char* kRedactDoc =
    "redact($self, text)\n--\n\n"
    "Redact one subject, returning `None` when nothing matched.\n"
    "\n"
    "The scan runs with the GIL released. A subject over the inspection\n"
    "ceiling, or one that produces more matches than the ceiling allows,\n"
    "raises so the caller fails closed.";

// The view borrows the characters of spec_json, which the caller's reference keeps alive while
// from_json reads them. A spec that cannot be compiled comes back as an error value, raised here
// as ValueError, so no instance ever holds a failed rule.
RegexDetector construct(const py::object& spec_json) {
    const std::string_view text = str_view_argument(spec_json, "RegexDetector", "spec_json");
    auto built = detector::Detector::from_json(text);
    if (!built) throw py::value_error(built.error());
    return RegexDetector{std::move(*built)};
}

// The subject is read in place: `text` is held by the call's arguments for the whole scan.
template <bool Redact>
PyObject* scan(PyObject* self, PyObject* args, PyObject* kwargs) {
    constexpr const char* kName = Redact ? "redact" : "matches";
    static const char* keywords[] = {"text", nullptr};
    PyObject* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, Redact ? "O:redact" : "O:matches", const_cast<char**>(keywords),
                                     &text))
        return nullptr;
    // CPython calls this function directly, without pybind11's dispatcher, so the handlers below
    // must turn a C++ exception into a Python one and return nullptr.
    try {
        // A share of its own, taken with the lock held, keeps the rule alive while other Python
        // threads run during the scan.
        std::shared_ptr<const detector::Detector> held =
            initialised_self<RegexDetector>(self, "RegexDetector").detector;
        const std::string_view subject = str_view_argument(text, kName, "text");
        // Declared outside the unlocked block: the scan leaves only plain C++ data here, and
        // Python objects and errors are made from it once the lock is back.
        std::variant<detector::ScanError, bool, std::optional<std::string>> outcome;
        {
            // Nothing in this block may touch Python. The destructor takes the lock back even when
            // the scan throws, so the handlers hold it; if the interpreter's exit has closed the
            // lock, the thread parks there and never returns.
            interpreter_exit::Unlocked released;
            if constexpr (Redact) {
                auto redacted = held->redact(subject);
                if (redacted) {
                    outcome = std::move(*redacted);
                } else {
                    outcome = redacted.error();
                }
            } else {
                // A scan error is kept apart from an empty result, so matches raises ValueError
                // for it instead of answering False.
                auto found = held->spans(subject);
                if (found) {
                    outcome = !found->empty();
                } else {
                    outcome = found.error();
                }
            }
        }
        if (const auto* error = std::get_if<detector::ScanError>(&outcome))
            throw py::value_error(std::string(detector::scan_error_message(*error)));
        if constexpr (Redact) {
            auto& redacted = std::get<std::optional<std::string>>(outcome);
            // No value means nothing matched; a subject redacted down to "" still holds a value
            // and returns an empty str, not None.
            if (!redacted) Py_RETURN_NONE;
            // The explicit size keeps embedded NUL characters. Bytes that are not valid UTF-8 give
            // nullptr with UnicodeDecodeError already set, which passes straight to the caller.
            return PyUnicode_FromStringAndSize(redacted->data(), static_cast<Py_ssize_t>(redacted->size()));
        } else {
            if (std::get<bool>(outcome)) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        }
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        // This handler must precede the std::exception one: the ValueError thrown above derives
        // from it too and would otherwise surface as RuntimeError.
        e.set_error();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// Native method descriptors (not pybind11's instancemethod), so that the "$self" text signature
// reads the way Python tools expect on both the class and its instances.
PyMethodDef matches_definition = {"matches", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scan<false>)),
                                  METH_VARARGS | METH_KEYWORDS, kMatchesDoc};
PyMethodDef redact_definition = {"redact", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&scan<true>)),
                                 METH_VARARGS | METH_KEYWORDS, kRedactDoc};

// The descriptor keeps a pointer to the definition, not a copy, so the definition must have static
// storage, as the two above do.
void add_method(py::class_<RegexDetector>& cls, PyMethodDef& definition) {
    py::object method = py::reinterpret_steal<py::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definition));
    if (!method) throw py::error_already_set();
    cls.attr(definition.ml_name) = method;
}

}  // namespace

// The copied pointer lets the server's map keep the rule after the Python object is gone. On
// nullptr, detector_map checks the type itself to tell an uninitialised instance from a foreign
// object.
std::shared_ptr<const guardrails::detector::Detector> held_detector(const py::handle& value) {
    const RegexDetector* detector = initialised<RegexDetector>(value);
    return detector ? detector->detector : nullptr;
}

void register_regex_detector_class(py::module_& m) {
    py::class_<RegexDetector> cls(m, "RegexDetector", kClassDoc);
    cls.def(py::init(&construct), py::arg("spec_json"));
    refuse_second_init(cls, "RegexDetector", kInitDoc);
    add_method(cls, matches_definition);
    add_method(cls, redact_definition);
}

}  // namespace qvn::python
