// The generated tables: the page assets, Font Awesome's icon fonts included, and the window
// icon, Brotli-packed.
#pragma once

#include <span>

#include "platform/assets/embedded_assets.h"

namespace gtk_shell {

std::span<const assets::EmbeddedAsset> page_assets();
std::span<const assets::EmbeddedAsset> window_icon();

}  // namespace gtk_shell
