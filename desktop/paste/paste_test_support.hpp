// What pasting a file item puts on the clipboard, read back as the receiving application reads
// it: the item's payload, its clipboard form and the "text/uri-list" of that, parsed again.
// Header-only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "desktop/paste/paste.hpp"
#include "platform/selection_data.hpp"

namespace zorvane::desktop::testing {

// The local paths of the pasted uri-list, or none (with a test failure) when the paste fails.
inline std::vector<std::string> pasted_file_paths(store::Store& store, const std::string& item_id) {
  auto payload = build_paste_payload(store, item_id, false);
  if (!payload) {
    ADD_FAILURE() << "the paste failed: " << json::to_json(payload.error()).value_or("?");
    return {};
  }
  auto clip = clipboard_payload_for(*payload, false);
  const auto* files = clip ? std::get_if<platform::FilesPayload>(&*clip) : nullptr;
  if (files == nullptr) {
    ADD_FAILURE() << "the paste is not a file list";
    return {};
  }
  const std::string uri_list = platform::file_uri_list(files->paths);
  auto parsed = platform::parse_file_uri_list(
      std::span(reinterpret_cast<const std::uint8_t*>(uri_list.data()), uri_list.size()));
  if (!parsed) {
    ADD_FAILURE() << "the uri-list does not read back: " << uri_list;
    return {};
  }
  return *parsed;
}

}  // namespace zorvane::desktop::testing
