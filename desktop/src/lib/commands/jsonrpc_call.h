#pragma once
// The one road from a command body to the shared JSON-RPC client. The client's lock is held from
// before the body builds its parameters until its answer or error text is complete, so the
// application's back-end calls run one at a time and a token that one command stores is in place
// before the next call starts.
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "jsonrpc_client/jsonrpc_client.h"
#include "lib/dispatcher.h"

namespace lib {

// The part of a body that runs under the lock: its answer, or the cause of its failure.
using JsonRpcStep = std::function<common::Result<nlohmann::json>(jsonrpc_client::JsonRpcClient&)>;

// Runs the step on the locked shared client. A failure answers prefix + cause; a client that
// cannot be made is a cause like any other.
Outcome WithJsonRpc(std::string_view prefix, const JsonRpcStep& step);

}  // namespace lib
