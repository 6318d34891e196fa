#include "lib/commands/jsonrpc_call.h"

#include <string>

namespace lib {

Outcome WithJsonRpc(std::string_view prefix, const JsonRpcStep& step) {
  auto shared = jsonrpc_client::JSONRPC_CLIENT();
  if (!shared) return Outcome::Error(std::string(prefix) + shared.error());
  // Released when this returns or throws, after the answer is built.
  auto client = (*shared)->lock();
  common::Result<nlohmann::json> answer = step(*client);
  if (!answer) return Outcome::Error(std::string(prefix) + answer.error());
  return Outcome(std::move(*answer));
}

}  // namespace lib
