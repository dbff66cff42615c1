/*
 * Raises internal failures that carry their source location, keeps one process-wide crash hook in
 * an atomic pointer, and turns the exception being handled into a CrashReport for that hook.
 */
#include "common/crash.h"

#include <atomic>
#include <exception>

namespace common {
namespace {
void no_op_hook(const CrashReport&) {}
std::atomic<CrashHook> installed_hook{&no_op_hook};
}  // namespace

InternalFailure::InternalFailure(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

void panic(const std::string& message, std::source_location where) { throw InternalFailure(message, where); }

// A null hook installs the no-op, so run_crash_hook always has a function to call.
void set_crash_hook(CrashHook hook) { installed_hook.store(hook ? hook : &no_op_hook); }

void run_crash_hook(const CrashReport& report) { installed_hook.load()(report); }

CrashReport describe_current_exception(std::source_location catch_site) {
  CrashReport report{catch_site.file_name(), catch_site.line(), catch_site.column(), std::nullopt};
  try {
    // Rethrowing sorts the current exception by type; an InternalFailure replaces the catch site
    // with its raise site.
    throw;
  } catch (const InternalFailure& failure) {
    report.file = failure.where().file_name();
    report.line = failure.where().line();
    report.column = failure.where().column();
    report.message = failure.what();
  } catch (const std::exception& e) {
    report.message = e.what();
  } catch (...) {
  }
  if (report.message && report.message->empty()) report.message.reset();
  return report;
}

}  // namespace common
