// The names of the page events: the protocol between the back end and the page
// (docs/events.md describes each one). page/main.js spells the same names.
#pragma once

#include <string_view>

namespace shell {

// Page to back end.
inline constexpr std::string_view kDomLoaded = "dom_loaded";
inline constexpr std::string_view kSelectFile = "select_file";
inline constexpr std::string_view kApiKeySet = "api_key_set";
inline constexpr std::string_view kApiKeyAdd = "api_key_add";
inline constexpr std::string_view kApiKeyDel = "api_key_del";

// Back end to page.
inline constexpr std::string_view kSetLeagueLogo = "set_league_logo";
inline constexpr std::string_view kSetApiKeyNames = "set_api_key_names";
inline constexpr std::string_view kSetGlentFile = "set_glent_file";
inline constexpr std::string_view kGeneralStatus = "general_status";
inline constexpr std::string_view kStorageArea = "storage_area";
inline constexpr std::string_view kGlentFileStatus = "glent_file_status";
inline constexpr std::string_view kGlentLocalStatus = "glent_local_status";
inline constexpr std::string_view kLocalIp = "local_ip";
inline constexpr std::string_view kSetLiveDataUrl = "set_live_data_url";
inline constexpr std::string_view kUpdateAvailable = "update_available";

}  // namespace shell
