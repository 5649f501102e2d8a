/*
 * Implements the set-once APP_HANDLE cell: fill publishes a heap copy of the handle with one
 * compare-and-swap, and get and require read it without a lock. The acquire load pairs with the
 * acq_rel exchange, so a reader that sees the pointer also sees the fully built handle.
 */
#include "app/app_handle.h"

#include "platform/runtime/fatal.h"

namespace app {

// The copy is built before the swap; when another fill has already won, this call deletes its copy
// and returns false, so concurrent fills leave exactly one handle in place.
bool AppHandleCell::fill(shell::AppHandle handle) {
  auto* fresh = new shell::AppHandle(std::move(handle));
  const shell::AppHandle* expected = nullptr;
  if (handle_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

// Returns a copy of the stored handle, or a default-constructed one while the cell is still null.
shell::AppHandle AppHandleCell::get() const {
  const auto* handle = handle_.load(std::memory_order_acquire);
  return handle ? *handle : shell::AppHandle{};
}

shell::AppHandle AppHandleCell::require() const {
  auto handle = get();
  if (!handle) runtime::fatal("application handle not set");
  return handle;
}

AppHandleCell& APP_HANDLE() {
  // Leaked on purpose: detached threads may still read it while the process exits.
  static AppHandleCell* const cell = new AppHandleCell;
  return *cell;
}

}  // namespace app
