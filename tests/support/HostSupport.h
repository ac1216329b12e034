// The stand-in host's recorded violations as text an assertion can show.
#pragma once

#include <sstream>
#include <string>

#include "standin/host/StandinHost.h"

namespace fernfall::testing {

inline std::string HostViolations() {
    std::ostringstream text;
    for (size_t i = 0; i < standin::HostViolationCount(); ++i) {
        const standin::HostViolation v = standin::HostViolationAt(i);
        text << v.operation << " [" << v.index << "]: " << v.message << "\n";
    }
    return text.str();
}

}  // namespace fernfall::testing
