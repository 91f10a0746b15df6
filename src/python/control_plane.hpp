// The Python control plane behind the bridge seam: each bridge thread attaches to the
// interpreter once, holds the interpreter lock for one batch of calls at a time (never while it
// waits for work), and calls close_thread_resources("{}") once as it exits.
#pragma once
#include "bridge/bridge.hpp"

#include <Python.h>

namespace qvn::python {

class PythonControlPlane final : public bridge::ControlPlane {
public:
    // Takes a new strong reference; the caller holds the interpreter lock.
    explicit PythonControlPlane(PyObject* control_plane);
    // Releases the reference under the interpreter lock (never after finalization began).
    ~PythonControlPlane() override;

    void thread_started() override;
    bool batch_begins() override;
    std::expected<std::string, errors::PublicError> invoke(std::string_view method, std::string& argument) override;
    void batch_ends() override;
    void thread_exiting() override;

private:
    PyObject* object_;
};

}  // namespace qvn::python
