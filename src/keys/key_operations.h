// What the page can do with the stored upload keys. Called on the shell runtime's worker
// that runs the page listener; none reports a failure to its caller.
#pragma once

#include <string>

#include "keys/api_key.h"
#include "keys/key_store.h"

namespace keys {

void add_api_key(ApiKey key);
void delete_api_key(std::string name);
void select_api_key(std::string name);
void send_api_key_names(std::string selected);

/// The same with the key store's derivations tuned (benchmarks compare serial and parallel).
void add_api_key(ApiKey key, const KeyStoreOptions& options);
void delete_api_key(std::string name, const KeyStoreOptions& options);
void select_api_key(std::string name, const KeyStoreOptions& options);
void send_api_key_names(std::string selected, const KeyStoreOptions& options);

}  // namespace keys
