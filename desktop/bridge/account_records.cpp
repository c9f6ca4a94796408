/*
 * Builds the JSON replies for server information and the device list, and wipes the secret strings
 * of two records as they are destroyed.
 */
#include "desktop/bridge/account_records.hpp"


namespace zorvane::desktop::ipc {

std::string server_info_json(const std::optional<sync::ServerInfo>& info) {
  // The literal is the same legacy answer, used should the writer give no text.
  if (!info) return json::to_json(LegacyServerInfoDto{}).value_or(R"({"legacy":true})");
  // Filled by position, so the order must follow the struct; the leading false is `legacy`.
  CurrentServerInfoDto dto{false, info->server_version, info->protocol, info->allow_register, info->features};
  return json::to_json(dto).value_or("null");
}

CloudDeviceDto cloud_device_dto(const sync::DeviceEntry& entry) {
  return CloudDeviceDto{entry.id, entry.name, entry.platform, entry.last_seen, entry.current};
}

std::string cloud_devices_to_json(const std::vector<CloudDeviceDto>& devices) {
  return json::to_json(devices).value_or("[]");
}

RecoveryCodeDto::~RecoveryCodeDto() { wipe_string(code); }

PairingShowDto::~PairingShowDto() {
  wipe_string(code);
  wipe_string(link);
}

}  // namespace zorvane::desktop::ipc
