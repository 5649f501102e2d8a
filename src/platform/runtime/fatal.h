// Internal faults that end only the thread or task meeting them, never the process.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace runtime {

/// The fault that ends the current thread or task. Thrown by `fatal`, caught only by
/// `run_guarded` at the entry of every thread and task body.
class Fatal : public std::exception {
 public:
  explicit Fatal(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

/// Ends the calling thread or task. Any lock guard alive on the way out is poisoned.
[[noreturn]] void fatal(std::string_view reason);

/// Runs `body` and swallows whatever it throws: the entry of every thread and task body.
/// Nothing is logged; the fault simply ends this body.
void run_guarded(const std::function<void()>& body) noexcept;

}  // namespace runtime
