// The check behind every payload validation.
#pragma once

#include <string>

#include "utils/assert.h"

namespace vek::utils::check {

inline void boolean(const bool& condition, const char* file, int line) {
    const std::string text = vek::assert::compose(file, line, "[CHECK BOOLEAN] FALSE");
    vek::assert::dynamic<1, vek::assert::Error>(condition, text);
}

// The service's form only: batchlink and its batch programs have no copy.
#ifdef VEK_SERVICE
inline void boolean(const bool& condition, const char* file, int line, std::string message) {
    const std::string text = vek::assert::compose(file, line, "[CHECK BOOLEAN] FALSE: " + message);
    vek::assert::dynamic<1, vek::assert::Error>(condition, text);
}
#endif

}  // namespace vek::utils::check
