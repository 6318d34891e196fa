/*
 * Hands out the back-end settings by value under one mutex: a stored replacement if there is one,
 * otherwise the built-in constants with an empty ca_file. Copies taken earlier do not change
 * afterwards.
 */
#include "encrypted_http/deployment.h"

#include <mutex>
#include <optional>

#include "deploy/settings.h"

namespace encrypted_http {
namespace {

std::mutex mu;
std::optional<Deployment> overridden;

}  // namespace

Deployment deployment() {
  std::lock_guard lock(mu);
  if (overridden) return *overridden;
  return Deployment{std::string(deploy::kBackendBaseUrl), std::string(deploy::kBackendKey),
                    std::string(deploy::kDohHost), ""};
}

namespace testing {
void override_deployment(Deployment d) {
  std::lock_guard lock(mu);
  overridden = std::move(d);
}
}  // namespace testing

}  // namespace encrypted_http
