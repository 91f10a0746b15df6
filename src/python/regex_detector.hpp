// The Python class RegexDetector: one compiled detector held by shared reference, so that the
// server's detector map and the Python object use the same immutable rule.
#pragma once
#include "guardrails/detector.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace qvn::python {

struct RegexDetector {
    std::shared_ptr<const guardrails::detector::Detector> detector;
};

// The detector of an initialised RegexDetector (or subclass) instance; nullptr for any other
// object, and for an instance whose __init__ never ran.
std::shared_ptr<const guardrails::detector::Detector> held_detector(const pybind11::handle& value);

}  // namespace qvn::python
