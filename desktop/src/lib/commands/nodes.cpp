/*
 * Serves the page's queries about nodes, configuration and versions, and rebuilds each reply field
 * by field as the JSON the page reads. The four remote commands share one path: WithJsonRpc is
 * given the error prefix and a lambda, the lambda makes the call on the shared client, and Answer
 * gets the result along with the function that shapes it. The last two commands stay off that
 * client: one answers from constants, the other goes through the shell.
 */
#include "lib/commands/nodes.h"

#include <cmath>
#include <vector>

#include "deploy/settings.h"
#include "lib/commands/answer.h"
#include "lib/commands/jsonrpc_call.h"
#include "platform/shell.h"

namespace lib {
namespace {

using jsonrpc_client::JsonRpcClient;
using nlohmann::json;

json NodeAnswer(const records::NodeInfoResponse& n) {
  json o = json::object();
  o["group_id"] = n.group_id;
  o["group_name"] = n.group_name;
  o["domain"] = n.domain;
  o["port"] = n.port;
  o["agent_protocol"] = n.agent_protocol;
  o["area"] = n.area;
  // JSON has no NaN or infinity, so such a score becomes an explicit null, while 87.5 stays 87.5.
  o["score"] = std::isfinite(n.score) ? json(n.score) : json(nullptr);
  o["tags"] = n.tags;
  o["extra"] = OrNull(n.extra);
  return o;
}

}  // namespace

Outcome GetNodeInformation(platform::Shell&, std::optional<std::string> area, std::optional<std::string> jwt_token) {
  return WithJsonRpc("获取节点信息失败: ", [&](JsonRpcClient& c) {
    // Has to come before the request below. Without a token the call is skipped, and the client
    // goes on with whatever it already holds.
    if (jwt_token) c.set_jwt(std::move(jwt_token));
    return Answer(c.get_node_info(area), NodeAnswer);
  });
}

Outcome GetAllNodesInformation(platform::Shell&, std::optional<std::string> area,
                               std::optional<std::string> jwt_token) {
  return WithJsonRpc("获取所有节点信息失败: ", [&](JsonRpcClient& c) {
    if (jwt_token) c.set_jwt(std::move(jwt_token));
    return Answer(c.get_nodes_info(area), [](const std::vector<records::NodeInfoResponse>& nodes) {
      // Starting from an array makes an empty node list answer [] and not null.
      json list = json::array();
      for (const auto& n : nodes) list.push_back(NodeAnswer(n));
      return list;
    });
  });
}

Outcome GetAppConfig(platform::Shell&, std::optional<std::string> category) {
  return WithJsonRpc("获取应用配置失败: ", [&](JsonRpcClient& c) {
    return Answer(c.get_app_config(category), [](const records::AppConfigResponse& r) {
      json configs = json::array();
      for (const auto& e : r.configs) {
        // nlohmann reads a list of pairs that each begin with a text as an object, so this pushes
        // one object with five keys.
        configs.push_back({{"config_key", e.config_key}, {"config_value", e.config_value},
                           {"value_type", e.value_type}, {"category", e.category},
                           {"description", e.description}});
      }
      // The same rule holds for a single pair: with no entries the answer is {"configs": []}.
      return json{{"configs", configs}};
    });
  });
}

Outcome CheckVersion(platform::Shell&, CheckVersionParams p) {
  return WithJsonRpc("检查版本更新失败: ", [&](JsonRpcClient& c) {
    return Answer(c.check_version(p.platform, p.current_version, p.user_id),
                  [](const records::CheckVersionResponse& v) {
                    return json{{"platform", v.platform}, {"latest_version", v.latest_version},
                                {"min_version", v.min_version}, {"update_message", v.update_message},
                                {"download_url", v.download_url}, {"release_notes", v.release_notes},
                                {"needs_update", v.needs_update}, {"force_update", v.force_update},
                                {"current_version", v.current_version}, {"enable_purchase", v.enable_purchase}};
                  });
  });
}

Outcome GetAppInfo(platform::Shell&) {
  return json{{"app_name", "Tindrel加速器"}, {"app_version", "0.0.1"},
              {"customer_service_url", std::string(deploy::kCustomerServiceUrl)},
              {"customer_service_email", std::string(deploy::kCustomerServiceEmail)}};
}

// The shell's opener refuses every address outside its allow-list before anything launches.
Outcome OpenUrl(platform::Shell& shell, std::string url) {
  // A result that tests true is the error here, so the success answer, which echoes the address,
  // is the fall-through.
  if (auto error = shell.OpenUrl(url)) return Outcome::Error("Failed to open URL: " + *error);
  return json{{"success", true}, {"url", url}};
}

}  // namespace lib
