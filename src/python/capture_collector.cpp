// CaptureCollector: its constructors over the two Python destinations, the host's capture calls
// (each with the interpreter lock released for its native work), the counters and close. The
// destinations run on the collector's delivery thread and take the interpreter lock per call.
#include "python/capture_collector.hpp"

#include "base/utf8.hpp"
#include "capture/record/budget.hpp"
#include "capture/sqlite/local.hpp"
#include "capture/sqlite/local_store.hpp"
#include "capture/record/split.hpp"
#include "python/arguments.hpp"
#include "python/instance.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registration.hpp"

#include <unistd.h>

#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::python {

// A Python reference that may be released from any thread.
class Reference {
public:
    explicit Reference(PyObject* object = nullptr) : object_(object) {}
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    ~Reference() {
        if (!object_) return;
        auto state = interpreter_exit::ensure();
        if (!state) return;  // left to the interpreter's end
        Py_DECREF(object_);
        PyGILState_Release(*state);
    }
    PyObject* get() const { return object_; }
    // With the interpreter lock held: holds `object` instead of nothing.
    void hold(PyObject* object) {
        Py_XDECREF(object_);
        object_ = object;
    }
    // With the interpreter lock held: lets the object go now.
    void release_held() { hold(nullptr); }

private:
    PyObject* object_;
};

namespace {

using capture::collector::Collector;
using capture::collector::Configuration;
using capture::collector::Destination;

constexpr const char* kClassDoc =
    "CaptureCollector(config_json, sink)\n--\n\n"
    "One collector shared by the authority adapter, native server and storage destination.";
constexpr const char* kInitDoc =
    "__init__($self, config_json, sink)\n--\n\n"
    "One collector shared by the authority adapter, native server and storage destination.";
constexpr std::string_view kSinkNotCallable = "capture sink must be callable";
constexpr std::string_view kBatchSinkNotCallable = "capture batch sink must be callable";
constexpr std::string_view kInvalidDrainTimeout = "invalid capture drain timeout";
constexpr std::string_view kForked =
    "CaptureCollector was made before this process was forked: it is closed in the child, whose "
    "copy has no delivery thread; make a new collector after fork()";
constexpr std::string_view kReleased = "CaptureCollector is closed: the garbage collector released it";

// The delivery thread's interpreter thread state, kept from the thread's start to its end. A
// thread without one that takes the lock gets a fresh thread state each time, and loses it (with
// its frame stack, mapped and unmapped, which flushes every CPU's TLB) each time it lets go.
class ThreadState {
public:
    void start() {
        if (saved_) return;
        auto state = interpreter_exit::ensure();
        if (!state) return;
        gil_ = *state;
        saved_ = PyEval_SaveThread();
    }
    // `last` runs with the lock held before the thread state goes: what the thread still holds
    // of Python is let go there, not later from a destructor.
    template <class Last>
    void end(Last last) {
        if (!saved_) return;
        PyThreadState* saved = std::exchange(saved_, nullptr);
        // A finalizing interpreter frees the thread states itself.
        if (!interpreter_exit::restore(saved)) return;
        last();
        PyGILState_Release(gil_);
    }

private:
    PyGILState_STATE gil_ = PyGILState_UNLOCKED;
    PyThreadState* saved_ = nullptr;
};

// A record handed to a Python destination. A text becomes its Python object only when it is
// handed over, under the interpreter lock that the call takes anyway, and the object is let go
// under that same lock once the destination took it: one round of the lock per call, not three.
class PythonPayload final : public capture::delivery::Payload {
public:
    PythonPayload(std::string record_text, bool bytes_object) : text(std::move(record_text)), as_bytes(bytes_object) {
        bytes = text.size();
    }
    // The object to hand over, made from the text the first time (the text is then let go);
    // null, with no Python error left, when it cannot be made. With the interpreter lock held.
    PyObject* held() {
        if (object.get()) return object.get();
        const auto size = static_cast<Py_ssize_t>(text.size());
        PyObject* made =
            as_bytes ? PyBytes_FromStringAndSize(text.data(), size) : PyUnicode_FromStringAndSize(text.data(), size);
        if (!made) {
            PyErr_Clear();
            return nullptr;
        }
        object.hold(made);
        std::string().swap(text);
        return made;
    }
    // The record's text until `held` made it an object.
    std::string text;
    bool as_bytes = false;

    explicit PythonPayload(PyObject* object) : object(object) {}
    Reference object;
    // The part files of a split record, on disk as long as the payload holds them.
    std::vector<std::shared_ptr<capture::spill::SpillFile>> files;
};

// The record's compact JSON text within `limit` bytes, in the full or the update form.
std::optional<std::string> record_text(const capture::record::Record& record, std::uint64_t limit, bool update) {
    if (!capture::record::Record::valid(record)) return std::nullopt;
    capture::budget::Limited out(static_cast<std::size_t>(limit));
    capture::budget::Writer writer(out);
    if (!capture::record::Record::serialize_update(record, writer, update)) return std::nullopt;
    return std::move(out).take();
}

// Checked here, without the interpreter lock: a str is only ever made of UTF-8 text.
std::unique_ptr<capture::delivery::Payload> text_payload(std::string text, bool as_bytes) {
    // A payload is handed over under the interpreter lock: none once the exit has closed it.
    if (!interpreter_exit::open() || (!as_bytes && !utf8::valid(text))) return nullptr;
    return std::make_unique<PythonPayload>(std::move(text), as_bytes);
}

// One record text per call; any return value means taken, a raised exception means not.
class PythonSink final : public capture::delivery::Sink {
public:
    explicit PythonSink(std::shared_ptr<Reference> callable) : callable_(std::move(callable)) {}
    void thread_started() override { thread_state_.start(); }
    void thread_exiting() override {
        thread_state_.end([this] { callable_->release_held(); });
    }

    std::unique_ptr<capture::delivery::Payload> prepare(const capture::record::Record& record,
                                                        std::uint64_t limit) override {
        auto text = record_text(record, limit, false);
        if (!text) return nullptr;
        return text_payload(std::move(*text), false);
    }
    bool maintain() override { return true; }
    std::vector<bool> deliver(std::span<capture::delivery::Payload* const> payloads) override {
        std::vector<bool> out;
        out.reserve(payloads.size());
        for (auto* payload : payloads) {
            auto state = interpreter_exit::ensure();
            if (!state) {
                out.push_back(false);
                continue;
            }
            auto& record = *static_cast<PythonPayload*>(payload);
            PyObject* object = record.held();
            PyObject* returned = object ? PyObject_CallOneArg(callable_->get(), object) : nullptr;
            if (returned) {
                Py_DECREF(returned);
                record.object.release_held();
            } else {
                PyErr_Clear();
            }
            PyGILState_Release(*state);
            out.push_back(returned != nullptr);
        }
        return out;
    }

private:
    std::shared_ptr<Reference> callable_;
    ThreadState thread_state_;
};

bool numpy_bool(PyObject* item) {
    const std::string_view name = Py_TYPE(item)->tp_name;
    return name == "numpy.bool_" || name == "numpy.bool";
}

// ("split", head, key, [(kind, path, size), ...]) for a split record; null (with no Python
// error left) when a path is not UTF-8 or the interpreter cannot build the values. Runs with the
// interpreter lock held.
PyObject* split_tuple(const capture::split::SplitRecord& split) {
    py::list parts(split.parts.size());
    for (std::size_t i = 0; i < split.parts.size(); ++i) {
        const auto& part = split.parts[i];
        const std::string& path = part.file->path().native();
        // The host reads the files by these names; one it could not name is not handed over.
        if (!utf8::valid(path)) return nullptr;
        parts[i] = py::make_tuple(py::str(part.frames ? "frames" : "json"), py::str(path.data(), path.size()),
                                  py::int_(part.size));
    }
    return py::make_tuple(py::str("split"), py::bytes(split.head.data(), split.head.size()),
                          py::str(split.key.data(), split.key.size()), std::move(parts))
        .release()
        .ptr();
}

std::unique_ptr<capture::delivery::Payload> split_payload(capture::split::SplitRecord split) {
    auto state = interpreter_exit::ensure();
    if (!state) return nullptr;
    PyObject* object = nullptr;
    try {
        object = split_tuple(split);
    } catch (const py::error_already_set&) {
        object = nullptr;
    } catch (const std::exception&) {
        object = nullptr;
    }
    if (!object) PyErr_Clear();
    PyGILState_Release(*state);
    // Not handed over: the parts go with `split`, and their files with them.
    if (!object) return nullptr;
    auto payload = std::make_unique<PythonPayload>(object);
    payload->bytes = split.head.size();
    payload->files.reserve(split.parts.size());
    for (auto& part : split.parts) payload->files.push_back(std::move(part.file));
    return payload;
}

// Groups of records per call, answered by one bool per record. With a spill store, records
// holding content in spill files, and those too large for one text, are handed over split.
class PythonBatchSink final : public capture::delivery::Sink {
public:
    PythonBatchSink(std::shared_ptr<Reference> callable, bool completion_references, bool bytes_output)
        : callable_(std::move(callable)), completion_references_(completion_references), bytes_output_(bytes_output) {}
    // The collector's spill store, set before delivery starts.
    void share_store(std::shared_ptr<capture::spill::SpillStore> store) { store_ = std::move(store); }
    void thread_started() override { thread_state_.start(); }
    void thread_exiting() override {
        thread_state_.end([this] { callable_->release_held(); });
    }

    std::unique_ptr<capture::delivery::Payload> prepare(const capture::record::Record& record,
                                                        std::uint64_t limit) override {
        auto form = capture::split::batch_form(record, store_, limit, completion_references_);
        if (!form) return nullptr;
        if (auto* text = std::get_if<std::string>(&*form)) return text_payload(*text, bytes_output_);
        return split_payload(std::move(std::get<capture::split::SplitRecord>(*form)));
    }
    bool maintain() override { return true; }
    bool gathers() const override { return true; }
    std::optional<std::uint64_t> part_threshold() const override {
        if (!store_) return std::nullopt;
        return store_->part_threshold_bytes();
    }
    std::vector<bool> deliver(std::span<capture::delivery::Payload* const> payloads) override {
        std::vector<bool> out(payloads.size(), false);
        auto state = interpreter_exit::ensure();
        if (!state) return out;
        if (auto answer = call(payloads); answer && answer->size() == payloads.size()) out = std::move(*answer);
        for (std::size_t i = 0; i < payloads.size(); ++i)
            if (out[i]) static_cast<PythonPayload*>(payloads[i])->object.release_held();
        PyGILState_Release(*state);
        return out;
    }

private:
    // The answer as one bool per element; nothing when the call raised or the answer is not a
    // sequence of bools. Runs with the interpreter lock held.
    std::optional<std::vector<bool>> call(std::span<capture::delivery::Payload* const> payloads) {
        PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(payloads.size()));
        if (!tuple) {
            PyErr_Clear();
            return std::nullopt;
        }
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            PyObject* object = static_cast<PythonPayload*>(payloads[i])->held();
            if (!object) {
                Py_DECREF(tuple);
                return std::nullopt;
            }
            Py_INCREF(object);
            PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), object);
        }
        PyObject* answer = PyObject_CallOneArg(callable_->get(), tuple);
        Py_DECREF(tuple);
        if (!answer) {
            PyErr_Clear();
            return std::nullopt;
        }
        std::optional<std::vector<bool>> out;
        if (!PyUnicode_Check(answer) && PySequence_Check(answer)) {
            out = read_bools(answer);
        }
        Py_DECREF(answer);
        if (PyErr_Occurred()) PyErr_Clear();
        return out;
    }

    static std::optional<std::vector<bool>> read_bools(PyObject* answer) {
        PyObject* iterator = PyObject_GetIter(answer);
        if (!iterator) return std::nullopt;
        std::vector<bool> out;
        bool ok = true;
        while (PyObject* item = PyIter_Next(iterator)) {
            if (PyBool_Check(item)) {
                out.push_back(item == Py_True);
            } else if (numpy_bool(item)) {
                const int truth = PyObject_IsTrue(item);
                if (truth < 0) ok = false;
                out.push_back(truth > 0);
            } else {
                ok = false;
            }
            Py_DECREF(item);
            if (!ok) break;
        }
        Py_DECREF(iterator);
        if (!ok || PyErr_Occurred()) return std::nullopt;
        return out;
    }

    std::shared_ptr<Reference> callable_;
    bool completion_references_;
    bool bytes_output_;
    std::shared_ptr<capture::spill::SpillStore> store_;
    ThreadState thread_state_;
};

std::string type_message(std::string_view function, std::string_view argument, std::string_view expected,
                         const py::handle& value) {
    std::string message(function);
    message += "() argument '";
    message += argument;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += Py_TYPE(value.ptr())->tp_name;
    return message;
}

bool bool_argument(const py::handle& value, std::string_view function, std::string_view argument) {
    if (!PyBool_Check(value.ptr())) throw py::type_error(type_message(function, argument, "bool", value));
    return value.ptr() == Py_True;
}

Configuration read_configuration(const std::string& text) {
    auto read = Configuration::read(text);
    if (!read) throw py::value_error(read.error());
    return std::move(*read);
}

// The sink's callable, held for the destination with a new reference.
std::shared_ptr<Reference> callable_reference(const py::object& sink) {
    Py_INCREF(sink.ptr());
    return std::make_shared<Reference>(sink.ptr());
}

CaptureCollector build(Configuration configuration, std::shared_ptr<Reference> callable) {
    std::expected<std::shared_ptr<Collector>, std::string_view> made;
    {
        interpreter_exit::Unlocked released;
        made = Collector::make(std::move(configuration), Destination::python_sink,
                               std::make_unique<PythonSink>(callable));
    }
    if (!made) throw py::value_error(std::string(made.error()));
    return CaptureCollector(std::move(*made), std::move(callable));
}

// Without the interpreter lock: the spill bounds, the spill store (its directory, the removal of
// stale files, its threads), then the collector around a batch sink sharing the store. A failure
// drops the store as far as it was built; the directory stays.
CaptureCollector build_batched(Configuration configuration, std::shared_ptr<Reference> callable,
                               std::unique_ptr<PythonBatchSink> sink) {
    std::expected<std::shared_ptr<Collector>, std::string_view> made;
    {
        interpreter_exit::Unlocked released;
        made = [&]() -> std::expected<std::shared_ptr<Collector>, std::string_view> {
            std::shared_ptr<capture::spill::SpillStore> store;
            if (configuration.spill) {
                if (auto refused = capture::collector::check_spill(*configuration.spill))
                    return std::unexpected(*refused);
                auto started = capture::spill::SpillStore::start(*configuration.spill);
                if (!started) return std::unexpected(started.error());
                store = std::move(*started);
                sink->share_store(store);
            }
            return Collector::make(std::move(configuration), Destination::python_batch_sink, std::move(sink),
                                   capture::delivery::steady_clock(), std::move(store));
        }();
        // A sink left unused releases its callable here, taking the lock for that itself.
        sink.reset();
    }
    if (!made) throw py::value_error(std::string(made.error()));
    return CaptureCollector(std::move(*made), std::move(callable));
}

CaptureCollector construct(const py::object& config_json, const py::object& sink) {
    std::string text = str_argument(config_json, "CaptureCollector", "config_json");
    if (!PyCallable_Check(sink.ptr())) throw py::value_error(std::string(kSinkNotCallable));
    Configuration configuration = read_configuration(text);
    return build(std::move(configuration), callable_reference(sink));
}

CaptureCollector batched(const py::object& config_json, const py::object& sink, const py::object& completion_references,
                         const py::object& bytes_output) {
    std::string text = str_argument(config_json, "batched", "config_json");
    const bool references = bool_argument(completion_references, "batched", "completion_references");
    const bool bytes = bool_argument(bytes_output, "batched", "bytes_output");
    if (!PyCallable_Check(sink.ptr())) throw py::value_error(std::string(kBatchSinkNotCallable));
    Configuration configuration = read_configuration(text);
    auto callable = callable_reference(sink);
    auto destination = std::make_unique<PythonBatchSink>(callable, references, bytes);
    return build_batched(std::move(configuration), std::move(callable), std::move(destination));
}

// The checks of both texts run with the interpreter lock held; the local store is opened,
// verified and pruned without it. None when no enabled binding remains.
py::object sqlite(const py::object& config_json, const py::object& local_json) {
    std::string text = str_argument(config_json, "sqlite", "config_json");
    std::string local_text = str_argument(local_json, "sqlite", "local_json");
    Configuration configuration = read_configuration(text);
    if (auto refused = capture::collector::check_delivery(configuration.delivery))
        throw py::value_error(std::string(*refused));
    if (configuration.spill)
        if (auto refused = capture::collector::check_spill(*configuration.spill))
            throw py::value_error(std::string(*refused));
    if (auto refused = capture::collector::check_collector(configuration)) throw py::value_error(std::string(*refused));
    if (configuration.settlement_required) throw py::value_error(std::string(capture::collector::kLocalSettlement));
    auto local = capture::local::CaptureConfiguration::read(local_text);
    if (!local) throw py::value_error(std::string(local.error()));
    if (local->queue_capacity != configuration.delivery.maximum_records)
        throw py::value_error(std::string(capture::collector::kLocalBoundsMismatch));
    std::expected<std::shared_ptr<Collector>, std::string_view> made;
    {
        interpreter_exit::Unlocked released;
        made = capture::local::open_collector(std::move(configuration), *local);
    }
    if (!made) throw py::value_error(std::string(made.error()));
    if (!*made) return py::none();
    return py::cast(CaptureCollector(std::move(*made), nullptr));
}

// The collector a method works on. In a child forked after the collector was made its threads do
// not exist and the locks they held stay held: every method but `close` refuses there.
Collector& collector_of(const CaptureCollector& self) {
    if (self.forked()) throw py::value_error(std::string(kForked));
    if (!self.collector) throw py::value_error(std::string(kReleased));
    return *self.collector;
}

bool begin(const CaptureCollector& self, const py::object& request_json) {
    const std::string_view text = str_view_argument(request_json, "begin", "request_json");
    auto& collector = collector_of(self);
    interpreter_exit::Unlocked released;
    return collector.begin_bytes(text);
}

bool begin_bytes(const CaptureCollector& self, const py::object& request_json) {
    if (!PyBytes_Check(request_json.ptr()))
        throw py::type_error(type_message("begin_bytes", "request_json", "bytes", request_json));
    // Read in place: the bytes object is immutable and held by the call's arguments.
    const std::string_view text(PyBytes_AS_STRING(request_json.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(request_json.ptr())));
    auto& collector = collector_of(self);
    interpreter_exit::Unlocked released;
    return collector.begin_bytes(text);
}

void select_model(const CaptureCollector& self, const py::object& request_id, const py::object& model_id) {
    const std::string_view id = str_view_argument(request_id, "select_model", "request_id");
    const std::string_view model = str_view_argument(model_id, "select_model", "model_id");
    auto& collector = collector_of(self);
    interpreter_exit::Unlocked released;
    collector.select_model(id, model);
}

void settle(const CaptureCollector& self, const py::object& request_id, const py::object& keep_prompt,
            const py::object& keep_response) {
    const std::string_view id = str_view_argument(request_id, "settle", "request_id");
    const bool prompt = bool_argument(keep_prompt, "settle", "keep_prompt");
    const bool response = bool_argument(keep_response, "settle", "keep_response");
    auto& collector = collector_of(self);
    // Released: a synchronous emission waits for the delivery thread, which needs the lock to
    // call the sink.
    interpreter_exit::Unlocked released;
    collector.settle(id, prompt, response);
}

bool claim_relay(const CaptureCollector& self, const py::object& request_id) {
    const std::string_view id = str_view_argument(request_id, "claim_relay", "request_id");
    auto& collector = collector_of(self);
    interpreter_exit::Unlocked released;
    return collector.claim_relay(id);
}

// The relay body: bytes are read in place (immutable and held by the call's arguments); a
// bytearray or any other sequence of integers 0 to 255 is copied with the lock held. A str is
// refused, as is anything that is not a sequence; an element that does not convert raises that
// conversion's error.
void body_argument(const py::handle& value, std::string& copy) {
    PyObject* object = value.ptr();
    if (PyBytes_Check(object)) return;
    if (PyUnicode_Check(object) || !PySequence_Check(object))
        throw py::type_error(type_message("finish_relay", "body", "a sequence of bytes", value));
    if (PyByteArray_Check(object)) {
        copy.assign(PyByteArray_AS_STRING(object), static_cast<std::size_t>(PyByteArray_GET_SIZE(object)));
        return;
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) throw py::error_already_set();
    copy.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PySequence_GetItem(object, i);
        if (!item) throw py::error_already_set();
        const long byte = PyLong_AsLong(item);
        Py_DECREF(item);
        if (byte == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (byte < 0 || byte > 255) {
            PyErr_SetString(PyExc_OverflowError, "finish_relay() argument 'body' holds a value outside 0 to 255");
            throw py::error_already_set();
        }
        copy.push_back(static_cast<char>(byte));
    }
}

bool finish_relay(const CaptureCollector& self, const py::object& request_id, const py::object& metadata_json,
                  const py::object& body) {
    const std::string_view id = str_view_argument(request_id, "finish_relay", "request_id");
    const std::string_view metadata = str_view_argument(metadata_json, "finish_relay", "metadata_json");
    std::string copy;
    body_argument(body, copy);
    const std::string_view bytes =
        PyBytes_Check(body.ptr())
            ? std::string_view(PyBytes_AS_STRING(body.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(body.ptr())))
            : std::string_view(copy);
    auto& collector = collector_of(self);
    // Released: an emission that completes the entry may wait for a synchronous delivery.
    interpreter_exit::Unlocked released;
    return collector.finish_relay(id, metadata, bytes);
}

bool close(const CaptureCollector& self, const py::object& timeout_seconds) {
    const double timeout = PyFloat_AsDouble(timeout_seconds.ptr());
    if (timeout == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(type_message("close", "timeout_seconds", "float", timeout_seconds));
    }
    if (!std::isfinite(timeout) || timeout < 0.0 || timeout > 3600.0)
        throw py::value_error(std::string(kInvalidDrainTimeout));
    // Closed in a forked child from the start: its records are the parent's to deliver.
    if (self.forked()) return true;
    auto& collector = collector_of(self);
    const auto deadline = capture::delivery::steady_clock()->now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
    interpreter_exit::Unlocked released;
    return collector.close_until(deadline);
}

py::tuple counts(const CaptureCollector& self) {
    const auto counts = collector_of(self).counts();
    return py::make_tuple(counts.pending, counts.bytes, counts.successes, counts.failures, counts.overloads,
                          counts.skips);
}

}  // namespace

CaptureCollector::CaptureCollector(std::shared_ptr<Collector> made, std::shared_ptr<Reference> callable)
    : collector(std::move(made)), sink(std::move(callable)), process(::getpid()) {}

CaptureCollector::~CaptureCollector() { let_go(); }

bool CaptureCollector::forked() const { return collector && ::getpid() != process; }

PyObject* CaptureCollector::owned_callable() const {
    if (!sink || !collector || collector.use_count() != 1 || forked()) return nullptr;
    return sink->get();
}

void CaptureCollector::let_go() {
    if (forked()) {
        // Deliberately leaked: see the header.
        new std::shared_ptr<Collector>(std::move(collector));
        new std::shared_ptr<Reference>(std::move(sink));
        return;
    }
    collector.reset();
    sink.reset();
}

std::shared_ptr<Collector> collector_for_serve(const py::handle& value) {
    if (!py::isinstance<CaptureCollector>(value))
        throw py::type_error(std::string("serve() argument 'capture' must be CaptureCollector or None, not ") +
                             Py_TYPE(value.ptr())->tp_name);
    const CaptureCollector* held = initialised<CaptureCollector>(value);
    if (!held) throw py::type_error("serve() argument 'capture': " + std::string(uninitialised_error("CaptureCollector").what()));
    if (held->forked() || !held->collector || held->collector->closed())
        throw py::value_error("serve() argument 'capture' is a closed CaptureCollector: a closed collector stays "
                              "closed, so make a new one for this server");
    return held->collector;
}

namespace {

// Native method descriptors (not pybind11's instancemethod), so that the "$self" text signatures
// read as Python tools expect on the class and its instances.
template <class Body>
PyObject* guarded(Body body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

const CaptureCollector& self_of(PyObject* self) {
    return initialised_self<CaptureCollector>(self, "CaptureCollector");
}

PyObject* as_bool(bool value) { return py::bool_(value).release().ptr(); }

PyObject* begin_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_json", nullptr};
    PyObject* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:begin", const_cast<char**>(keywords), &text)) return nullptr;
    return guarded([&] { return as_bool(begin(self_of(self), py::reinterpret_borrow<py::object>(text))); });
}

PyObject* begin_bytes_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_json", nullptr};
    PyObject* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:begin_bytes", const_cast<char**>(keywords), &text))
        return nullptr;
    return guarded([&] { return as_bool(begin_bytes(self_of(self), py::reinterpret_borrow<py::object>(text))); });
}

PyObject* select_model_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_id", "model_id", nullptr};
    PyObject* request_id = nullptr;
    PyObject* model_id = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:select_model", const_cast<char**>(keywords), &request_id,
                                     &model_id))
        return nullptr;
    return guarded([&] {
        select_model(self_of(self), py::reinterpret_borrow<py::object>(request_id),
                     py::reinterpret_borrow<py::object>(model_id));
        Py_RETURN_NONE;
    });
}

PyObject* claim_relay_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_id", nullptr};
    PyObject* request_id = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:claim_relay", const_cast<char**>(keywords), &request_id))
        return nullptr;
    return guarded([&] { return as_bool(claim_relay(self_of(self), py::reinterpret_borrow<py::object>(request_id))); });
}

PyObject* finish_relay_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_id", "metadata_json", "body", nullptr};
    PyObject* request_id = nullptr;
    PyObject* metadata_json = nullptr;
    PyObject* body = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:finish_relay", const_cast<char**>(keywords), &request_id,
                                     &metadata_json, &body))
        return nullptr;
    return guarded([&] {
        return as_bool(finish_relay(self_of(self), py::reinterpret_borrow<py::object>(request_id),
                                    py::reinterpret_borrow<py::object>(metadata_json),
                                    py::reinterpret_borrow<py::object>(body)));
    });
}

PyObject* settle_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"request_id", "keep_prompt", "keep_response", nullptr};
    PyObject* request_id = nullptr;
    PyObject* keep_prompt = nullptr;
    PyObject* keep_response = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:settle", const_cast<char**>(keywords), &request_id,
                                     &keep_prompt, &keep_response))
        return nullptr;
    return guarded([&] {
        settle(self_of(self), py::reinterpret_borrow<py::object>(request_id),
               py::reinterpret_borrow<py::object>(keep_prompt), py::reinterpret_borrow<py::object>(keep_response));
        Py_RETURN_NONE;
    });
}

PyObject* close_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"timeout_seconds", nullptr};
    PyObject* timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:close", const_cast<char**>(keywords), &timeout)) return nullptr;
    return guarded([&] {
        py::object given = timeout ? py::reinterpret_borrow<py::object>(timeout) : py::float_(10.0);
        return as_bool(close(self_of(self), given));
    });
}

PyObject* counts_method(PyObject* self, PyObject*) {
    return guarded([&] { return counts(self_of(self)).release().ptr(); });
}

PyObject* maintenance_failures_method(PyObject* self, PyObject*) {
    return guarded([&] { return py::int_(collector_of(self_of(self)).maintenance_failures()).release().ptr(); });
}

PyCFunction keyword_function(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef method_definitions[] = {
    {"begin", keyword_function(&begin_method), METH_VARARGS | METH_KEYWORDS,
     "begin($self, request_json)\n--\n\n"
     "Register effective input from authenticated admission, without writing content."},
    {"begin_bytes", keyword_function(&begin_bytes_method), METH_VARARGS | METH_KEYWORDS,
     "begin_bytes($self, request_json)\n--\n\n"
     "Borrow immutable UTF-8 bytes without widening and re-encoding a Python string."},
    {"select_model", keyword_function(&select_model_method), METH_VARARGS | METH_KEYWORDS,
     "select_model($self, request_id, model_id)\n--\n\n"
     "Freeze resolved model provenance before response collection begins."},
    {"claim_relay", keyword_function(&claim_relay_method), METH_VARARGS | METH_KEYWORDS,
     "claim_relay($self, request_id)\n--\n\n"
     "Claim caller-facing metadata only for an admitted original response."},
    {"finish_relay", keyword_function(&finish_relay_method), METH_VARARGS | METH_KEYWORDS,
     "finish_relay($self, request_id, metadata_json, body)\n--\n\n"
     "Transfer raw wire bytes once; the delivery worker alone parses their JSON."},
    {"settle", keyword_function(&settle_method), METH_VARARGS | METH_KEYWORDS,
     "settle($self, request_id, keep_prompt, keep_response)\n--\n\n"
     "Apply the host's final content eligibility, independently of inference accounting."},
    {"close", keyword_function(&close_method), METH_VARARGS | METH_KEYWORDS,
     "close($self, timeout_seconds=10.0)\n--\n\n"
     "Close within the stated drain budget, releasing the GIL while a sink finishes."},
    {"counts", &counts_method, METH_NOARGS,
     "counts($self)\n--\n\n"
     "Content-free pending, byte, success, failure, overload and skip counters."},
    {"maintenance_failures", &maintenance_failures_method, METH_NOARGS,
     "maintenance_failures($self)\n--\n\n"
     "Retention or WAL cleanup failures, separate from durable-write failures."},
};

// The garbage collector's view of a collector: the sink's callable, which may hold the object's
// owner (a bound method of it, say), so that owner and collector form a cycle it can collect.
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // a heap type's instances hold their type
    if (const CaptureCollector* held = initialised<CaptureCollector>(self))
        if (PyObject* callable = held->owned_callable()) Py_VISIT(callable);
    return 0;
}

// Breaks such a cycle: the collector goes as when its last holder drops it (its delivery thread
// ends and lets the callable go).
int clear(PyObject* self) {
    if (CaptureCollector* held = initialised<CaptureCollector>(self)) held->let_go();
    return 0;
}

}  // namespace

void register_capture_collector_class(py::module_& m) {
    py::class_<CaptureCollector> cls(m, "CaptureCollector", kClassDoc,
                                     py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                         auto* type = &heap_type->ht_type;
                                         type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                         type->tp_traverse = &traverse;
                                         type->tp_clear = &clear;
                                     }));
    cls.def(py::init(&construct), py::arg("config_json"), py::arg("sink"));
    refuse_second_init(cls, "CaptureCollector", kInitDoc);
    cls.def_static("batched", &batched, py::arg("config_json"), py::arg("sink"), py::kw_only(),
                   py::arg("completion_references") = false, py::arg("bytes_output") = false,
                   "batched(config_json, sink, *, completion_references=False, bytes_output=False)\n--\n\n"
                   "Deliver bounded groups with per-update commit acknowledgements. Default\n"
                   "records remain complete schema 1. Opt-in schema-2 completion references\n"
                   "require a destination that retries until the prompt checkpoint is durable.");
    cls.def_static("sqlite", &sqlite, py::arg("config_json"), py::arg("local_json"),
                   "sqlite(config_json, local_json)\n--\n\n"
                   "Use the same collector and delivery worker with a native local SQLite sink.");
    for (auto& definition : method_definitions) {
        py::object method = py::reinterpret_steal<py::object>(
            PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &definition));
        if (!method) throw py::error_already_set();
        cls.attr(definition.ml_name) = method;
    }
}

}  // namespace qvn::python
