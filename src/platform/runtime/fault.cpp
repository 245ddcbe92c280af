/*
 * Turns failures, thrown or returned as values, into one Error and one log line. The other
 * reporting functions only choose the name and the detail, then pass through report_fault.
 */
#include "platform/runtime/fault.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace zarnik::runtime {

std::string fault_text(std::string_view what, std::string_view detail) {
    return fmt::format("{} failed: internal error: {}", what, detail);
}

Error report_fault(std::string_view what, std::string_view detail) noexcept {
    try {
        std::string text = fault_text(what, detail);
        log::write(log::LIB, log::Level::Error, text);
        return fail(std::move(text));
    } catch (...) {
        // Not even the text could be made: a short one needs no allocation.
        return Error{"internal error"};
    }
}

Error report_fault_here(std::string_view detail) noexcept {
    const std::string_view what = FaultScope::current();
    return report_fault(what.empty() ? std::string_view("A background task") : what, detail);
}

std::string current_exception_detail() {
    try {
        // Rethrows the exception being handled so that its type can be matched here; with none
        // being handled, this statement would end the program through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

Error contain_current_exception(std::string_view what) noexcept {
    try {
        return report_fault(what, current_exception_detail());
    } catch (...) {
        // Reached when copying the exception's words threw, before report_fault could start.
        return Error{"internal error"};
    }
}

}  // namespace zarnik::runtime
