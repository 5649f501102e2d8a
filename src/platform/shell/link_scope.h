// Which page links the shell may hand to the system's browser.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace shell {

class LinkScope {
 public:
  /// `pattern` is an ECMAScript regular expression; a bad one is fatal for the caller.
  explicit LinkScope(const std::string& pattern);

  /// Whether `address` matches the expression (searched, so anchors in it hold).
  bool allows(std::string_view address) const;

 private:
  std::regex expression_;
};

}  // namespace shell
