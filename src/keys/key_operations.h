// What the page can do with the stored upload keys. Called on the shell runtime's worker
// that runs the page listener; none reports a failure to its caller.
#pragma once

#include <functional>
#include <string>

#include "keys/api_key.h"
#include "keys/key_store.h"
#include "platform/shell/shell.h"

namespace keys {

/// What a key selection needs of the watched file.
struct WatchedFileAccess {
  /// Makes `key` the watched file's key (empty: none) and, with a file chosen, asks the check
  /// pass for a new existence check and upload: one hold of the holder lock and the state lock.
  std::function<void(std::string key)> set_api_key;
};

/// What the key operations need of the application around them.
struct KeyContext {
  /// The page events go out through it.
  shell::AppHandle shell;
  KeyStore store;
  WatchedFileAccess watched;
};

void add_api_key(const KeyContext& context, ApiKey key);
void delete_api_key(const KeyContext& context, std::string name);
void select_api_key(const KeyContext& context, std::string name);
void send_api_key_names(const KeyContext& context, std::string selected);

}  // namespace keys
