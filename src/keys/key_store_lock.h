// The settings folder's lock: the key operations hold it from a load to the save after it, so
// that two running copies of the program never save over each other's list.
#pragma once

#include "keys/key_store.h"
#include "platform/settings_store/file_io.h"

namespace keys {

/// The lock file of the settings folder.
inline constexpr const char* kLockFile = "settings.lock";

/// Waits for the settings folder's lock (an flock on kLockFile, shared with every running copy
/// of the program) and, once it is held, removes what interrupted writes of the key store
/// left behind. With `create_folder` a missing folder is made first; otherwise, and when the
/// lock file can't be opened, the lock is not held and nothing is swept.
settings_store::ExclusiveLock lock_key_store(const KeyStore& store, bool create_folder);

}  // namespace keys
