// What the key operations get from the application: the shell, the settings folder and
// pass phrase, and the watched file of WATCHED_FILE.
#pragma once

#include "keys/key_operations.h"
#include "keys/key_store.h"

namespace app {

/// The key store in the shell's settings folder, with the configured pass phrase. Fatal
/// while APP_HANDLE is empty.
keys::KeyStore key_store();

/// The context of the page's key operations. Fatal while APP_HANDLE is empty; WATCHED_FILE
/// is first used when a key is selected.
keys::KeyContext key_context();

}  // namespace app
