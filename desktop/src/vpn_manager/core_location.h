#pragma once
// Where the proxy-core executable is looked for and the probe of its control port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vpn_manager {

inline constexpr const char* kCoreName = "tavro-client-darwin";

// The paths tried relative to the working directory. Only a development build tries them: a
// shipped application must not run what the current folder happens to hold.
std::vector<std::string> relative_candidates(bool development);

// The resource folder's "resources/bin/tavro-client-darwin" when a folder is given and the file
// exists, else the first relative candidate that exists; otherwise the not-found text.
common::Result<std::string> find_tavro_client_path(const std::optional<std::filesystem::path>& resource_dir,
                                                   bool development);

// True when a listener cannot be bound on 127.0.0.1:port. The probe binds with SO_REUSEADDR like
// the core's own listener: connections of a killed core lingering in TIME-WAIT do not count,
// a live listener does.
bool is_port_in_use(uint16_t port);

}  // namespace vpn_manager
