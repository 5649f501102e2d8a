// The settings folder's lock and the sweep of what killed writers left behind.
#include "keys/key_store_lock.h"

#include "keys/pass_phrase.h"
#include "platform/settings_store/settings_store.h"

namespace keys {

settings_store::ExclusiveLock lock_key_store(const KeyStore& key_store, bool create_folder) {
  if (create_folder && !settings_store::ensure_private_folder(key_store.folder)) return {};
  auto lock = settings_store::lock_exclusively(key_store.folder / kLockFile);
  if (lock.held()) {
    // Every writer of these files holds the lock, so none of them is mid-write now.
    settings_store::sweep_leftovers(settings_store::build(key_store.folder, kSettingsFile));
    settings_store::sweep_temporaries(key_store.folder / kPassPhraseFile);
  }
  return lock;
}

}  // namespace keys
