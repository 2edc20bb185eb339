/*
 * Logs an exception that escaped a detached coroutine by rethrowing it to read its message,
 * swallowing any failure while logging.
 */
#include "framework/task.h"

#include <stdexcept>

#include "framework/log.h"

namespace framework::detail {

void report_escaped_exception(std::exception_ptr error) noexcept {
    // A null pointer means nothing escaped.
    if (!error) return;
    try {
        try {
            // Rethrowing is the only way to learn the stored exception's type.
            std::rethrow_exception(error);
        } catch (const std::exception& escaped) {
            FW_LOG_ERROR << "Unhandled exception in coroutine: " << escaped.what();
        } catch (...) {
            FW_LOG_ERROR << "Unhandled exception in coroutine: unknown exception";
        }
    } catch (...) {
        // Reporting must never be what ends the process.
    }
}

}  // namespace framework::detail
