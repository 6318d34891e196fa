/*
 * Finds the core's executable on disk, and probes its port by briefly binding it. The resource
 * folder is tried before the relative candidates, so a bundled core wins over one in the working
 * directory.
 */
#include "vpn_manager/core_location.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace vpn_manager {

std::vector<std::string> relative_candidates(bool development) {
  if (!development) return {};
  return {"./tavro-client-darwin", "tavro-client-darwin", "./tavro-client", "tavro-client",
          "desktop/resources/bin/tavro-client-darwin", "./desktop/resources/bin/tavro-client-darwin"};
}

common::Result<std::string> find_tavro_client_path(const std::optional<std::filesystem::path>& resource_dir,
                                                   bool development) {
  std::error_code ec;
  if (resource_dir) {
    const auto path = *resource_dir / "resources/bin" / kCoreName;
    // The error_code overload makes a failed check count as not found, so the search goes on
    // instead of throwing.
    if (std::filesystem::exists(path, ec)) {
      return path.string();
    }
  }
  for (const auto& candidate : relative_candidates(development)) {
    ec.clear();
    if (std::filesystem::exists(candidate, ec)) {
      return candidate;
    }
  }
#if defined(__APPLE__)
  return common::Err{"找不到macOS (tavro-client-darwin)平台的tavro客户端程序"};
#else
  return common::Err{"找不到Linux (tavro-client-darwin)平台的tavro客户端程序"};
#endif
}

bool is_port_in_use(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket nothing is known about the port, so it is reported as busy.
  if (fd < 0) return true;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Whatever makes bind fail counts as busy, a missing privilege as much as an address in use.
  const bool busy = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
  close(fd);
  return busy;
}

}  // namespace vpn_manager
