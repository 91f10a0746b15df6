// The Python class CaptureCollector and its Python destinations: a callable given one record
// text per call, or one given bounded groups of records. The object holds one shared collector,
// which a running server shares too.
#pragma once
#include "capture/collector/collector.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace qvn::python {

struct CaptureCollector {
    std::shared_ptr<capture::collector::Collector> collector;
};

// The collector of a CaptureCollector (or subclass) instance; nullptr for any other object.
std::shared_ptr<capture::collector::Collector> held_collector(const pybind11::handle& value);

}  // namespace qvn::python
