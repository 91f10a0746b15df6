// The Python class CaptureCollector and its Python destinations: a callable given one record
// text per call, or one given bounded groups of records. The object holds one shared collector,
// which a running server shares too.
#pragma once
#include "capture/collector/collector.hpp"

#include <pybind11/pybind11.h>

#include <sys/types.h>

#include <memory>

namespace qvn::python {

// A Python reference that may be released from any thread (defined with the destinations).
class Reference;

struct CaptureCollector {
    CaptureCollector(std::shared_ptr<capture::collector::Collector> collector, std::shared_ptr<Reference> sink);
    CaptureCollector(CaptureCollector&&) noexcept = default;
    CaptureCollector& operator=(CaptureCollector&&) noexcept = default;
    // In a child made by fork() the collector is never let go (see `let_go`).
    ~CaptureCollector();

    // The callable the Python destination holds, when this object alone owns the collector (no
    // server shares it) in the process that made it: the reference the garbage collector
    // follows from this object, so that a sink holding its owner is a collectable cycle.
    PyObject* owned_callable() const;
    // This object's share of the collector goes (the garbage collector's clear). In a forked
    // child the collector is leaked instead: its threads and the locks they held exist only in
    // the parent, so nothing of it may be destroyed there.
    void let_go();
    // Whether this process is a child forked after the collector was made.
    bool forked() const;

    std::shared_ptr<capture::collector::Collector> collector;
    // The destination's callable (empty for the SQLite store); its reference is the sink's.
    std::shared_ptr<Reference> sink;
    // The process whose threads deliver this collector's records.
    pid_t process = 0;
};

// What serve shares of its `capture` argument: TypeError for anything but an initialised
// CaptureCollector (or subclass) instance, ValueError for a closed collector (also one made
// before this process was forked from its maker).
std::shared_ptr<capture::collector::Collector> collector_for_serve(const pybind11::handle& value);

}  // namespace qvn::python
