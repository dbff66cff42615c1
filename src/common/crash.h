// Unexpected internal failures. Each thread's top level catches what escapes,
// turns it into a CrashReport and hands it to the installed crash hook.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace common {

struct CrashReport {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;  // absent when the failure carried none
};

// An internal failure that knows where it was raised.
class InternalFailure : public std::runtime_error {
 public:
  InternalFailure(const std::string& message, std::source_location where);
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// Raises an InternalFailure at the caller's location.
[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

using CrashHook = void (*)(const CrashReport&);
// Installs the process-wide hook (the default does nothing). Thread-safe.
void set_crash_hook(CrashHook hook);
// Runs the installed hook.
void run_crash_hook(const CrashReport& report);

// Describes the exception being handled (call inside a catch block). An InternalFailure
// names where it was raised; any other exception names the catching site.
CrashReport describe_current_exception(std::source_location catch_site = std::source_location::current());

}  // namespace common
