// Any bytes as a control-API request body, read the way the routes read it: parsing must neither
// crash nor recurse without bound, and the raw text kept of a member must read back as the value
// the parser made of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/config.h"
#include "internal/speedy/records.h"
#include "pkg/jsonread/jsonread.h"

namespace {

void sameValue(const jsonread::Json& parsed, std::string_view raw) {
  if (jsonread::Parse(jsonread::CompactRaw(raw)) != parsed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jsonread::Json body;
  try {
    body = jsonread::Parse(text);
  } catch (const jsonread::Error&) {
    return 0;
  }
  // What a reply writes of it must parse back to the same value.
  if (jsonread::Parse(jsonread::DumpEscaped(body)) != body) std::abort();
  try {
    jsonread::Object o(body, "");
    std::int64_t timeout = 0;
    std::string url;
    o.Int("timeout", timeout);
    o.Text("test_url", url);
    speedy::ReadServer(o);
    if (const jsonread::Json* list = o.Member("servers"); list && list->is_array()) {
      for (const auto& s : *list) speedy::ReadServer(jsonread::Object(s, "servers[0]"));
    }
  } catch (const jsonread::Error&) {
  }
  if (!body.is_object() || !body.contains("config")) return 0;
  const auto rawConfig = jsonread::RawMember(text, "config");
  if (!rawConfig) std::abort();
  sameValue(body.at("config"), *rawConfig);
  config::Config cfg;
  if (config::Decode(body.at("config"), cfg, *rawConfig)) return 0;
  if (cfg.client.fakedns) {
    sameValue(body.at("config").at("client").at("fakedns"), *cfg.client.fakedns);
    config::ParseFakeDNSConfig(*cfg.client.fakedns);
  }
  return 0;
}
