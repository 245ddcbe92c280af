#include "platform/runtime/fault.h"

#include <exception>
#include <new>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace zarnik::runtime {
namespace {

thread_local std::string_view t_task_name;

}  // namespace

std::string fault_text(std::string_view what, std::string_view detail) {
    return fmt::format("{} failed: internal error: {}", what, detail);
}

Error contain_current_exception(std::string_view what) noexcept {
    try {
        std::string detail = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
        }
        std::string text = fault_text(what, detail);
        log::write(log::kLib, log::Level::Error, text);
        return fail(std::move(text));
    } catch (...) {
        // Not even the text could be made: a short one needs no allocation.
        return Error{"internal error"};
    }
}

TaskName::TaskName(std::string_view name) noexcept : m_previous(t_task_name) { t_task_name = name; }
TaskName::~TaskName() { t_task_name = m_previous; }
std::string_view TaskName::current() noexcept { return t_task_name; }

}  // namespace zarnik::runtime
