// The link scope over std::regex (no back-references are needed, nothing backtracks badly).
#include "platform/shell/link_scope.h"

#include "platform/runtime/fatal.h"

namespace shell {

namespace {

std::regex compile(const std::string& pattern) {
  try {
    return std::regex(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
    runtime::fatal("invalid link scope");
  }
}

}  // namespace

LinkScope::LinkScope(const std::string& pattern) : expression_(compile(pattern)) {}

bool LinkScope::allows(std::string_view address) const {
  return std::regex_search(address.begin(), address.end(), expression_);
}

}  // namespace shell
