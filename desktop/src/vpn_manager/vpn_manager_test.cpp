// The pure pieces of VPN control: URL joining, the error text, the control-API records, the
// configuration document, the speed-test bodies and time-outs, the executable candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>

#include "vpn_manager/vpn_manager.h"

namespace {

using nlohmann::json;
using namespace vpn_manager;

// The base is tried with no, one and three trailing slashes, and the path with three, one and no
// leading ones. The empty path pins that the joining slash is still written.
TEST(JoinUrl, ExactlyOneSlashBetweenBaseAndPath) {
  struct Case { std::string base, path, url; };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:35229", "/api/v1/client/stop", "http://127.0.0.1:35229/api/v1/client/stop"},
           {"http://127.0.0.1:35229/", "/api/v1/health", "http://127.0.0.1:35229/api/v1/health"},
           {"http://127.0.0.1:35229///", "///api/v1/health", "http://127.0.0.1:35229/api/v1/health"},
           {"http://127.0.0.1:35229", "api/v1/speed/test", "http://127.0.0.1:35229/api/v1/speed/test"},
           {"http://127.0.0.1:35229", "", "http://127.0.0.1:35229/"},
       }) {
    EXPECT_EQ(join_url(c.base, c.path), c.url) << c.base << " + " << c.path;
  }
  // Pins the control port as literal text, so a change of kControlPort has to be made here too.
  EXPECT_EQ(TAVRO_API_BASE_URL(), "http://127.0.0.1:35229");
}

TEST(ErrorPayload, CompactCodeThenMessageWithStandardEscapes) {
  struct Case { std::string message, text; };
  for (const auto& c : std::vector<Case>{
           {"tavro api start timeout", R"({"code":"C","message":"tavro api start timeout"})"},
           {"say \"hi\"\nnext", R"({"code":"C","message":"say \"hi\"\nnext"})"},
           {"back\\slash\ttab\x01", R"({"code":"C","message":"back\\slash\ttab\u0001"})"},
           {"找不到平台", R"({"code":"C","message":"找不到平台"})"},
           {"", R"({"code":"C","message":""})"},
       }) {
    const std::string text = error_payload("C", c.message);
    EXPECT_EQ(text, c.text);
    // Parsing the text back must restore the message exactly, which checks the escapes
    // independently of their spelling.
    EXPECT_EQ(json::parse(text).at("message"), c.message);
  }
}

// Pins how replies of the core are read. An object may carry unknown fields and null for message
// and data, but needs one boolean "success". The array form must have exactly three elements, and
// the error texts are part of the contract.
TEST(ControlRecords, EnvelopeAndStatusReadingRules) {
  struct Case { std::string text; std::string error; };  // error empty: reads
  // Returns an empty string when the envelope reads. The "parse: " prefix keeps a JSON syntax
  // error from passing for an error of the record reader.
  auto envelope = [](const std::string& text) -> std::string {
    auto node = records::parse(text, records::Duplicates::kKept);
    if (!node) return "parse: " + node.error();
    auto r = read_envelope(*node);
    return r ? "" : r.error();
  };
  for (const auto& c : std::vector<Case>{
           {R"({"success":true})", ""},
           {R"({"success":false,"message":null,"data":null,"extra":[1,{"x":2}]})", ""},
           {R"([true,"m",{"running":true}])", ""},
           {R"([true,"m"])", "invalid length 2, expected struct TavroApiResponse with 3 elements"},
           {R"([true,"m",null,4])", "invalid length 4, expected fewer elements in array"},
           {R"({"message":"x"})", "missing field `success`"},
           {R"({"success":"true"})", "invalid type: string \"true\", expected a boolean"},
           {R"({"success":true,"message":5})", "invalid type: integer `5`, expected a string"},
           {R"({"success":true,"success":false})", "duplicate field `success`"},
           {R"("ok")", "invalid type: string \"ok\", expected struct TavroApiResponse"},
       }) {
    EXPECT_EQ(envelope(c.text), c.error) << c.text;
  }
  // The parse result is used unchecked, so this helper is for well-formed JSON only.
  auto status = [](const std::string& text) -> std::string {
    auto node = records::parse(text, records::Duplicates::kKept);
    auto r = records::read<TavroStatusData>(*node);
    return r ? (r->running ? "running" : "stopped") : r.error();
  };
  EXPECT_EQ(status(R"({"running":true,"config":{}})"), "running");
  EXPECT_EQ(status(R"([false])"), "stopped");
  EXPECT_EQ(status(R"([])"), "invalid length 0, expected struct TavroStatusData with 1 element");
  EXPECT_EQ(status(R"({"running":true,"running":true})"), "duplicate field `running`");
  EXPECT_EQ(status(R"({})"), "missing field `running`");

  // `data` as the parser saw it: duplicates inside it are still refused by the status reader.
  auto body = records::parse(R"({"success":true,"data":{"running":true,"running":false}})",
                             records::Duplicates::kKept);
  // The envelope reads although "running" stands twice inside data, because its contents are left
  // to the status reader, which then refuses them.
  ASSERT_TRUE(read_envelope(*body));
  ASSERT_NE(envelope_data(*body), nullptr);
  EXPECT_FALSE(records::read<TavroStatusData>(*envelope_data(*body)));
  // A null data gives no node at all, which is_connected treats as not connected.
  EXPECT_EQ(envelope_data(*records::parse(R"({"success":true,"data":null})", records::Duplicates::kKept)), nullptr);
}

// --- configuration document -------------------------------------------------------------------

VpnConfig Node(std::string protocol, std::string extra, bool global = false) {
  VpnConfig c;
  c.node_ip = "127.0.0.9";
  c.node_port = "8443";
  c.group_name = "HK";
  c.user_token = "tok-7f3e";
  c.protocol = std::move(protocol);
  c.extra = std::move(extra);
  c.speed_limit = 0;
  c.socks5_port = 5080;
  c.global_mode = global;
  return c;
}

std::string Generate(const VpnConfig& c) {
  auto text = generate_tavro_config(c);
  // EXPECT rather than ASSERT, since ASSERT needs a function returning void. The empty string
  // returned on failure then makes the caller's comparison fail as well.
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// Supplies the part shared by the plain documents. Keys are in alphabetical order, so `rest` must
// begin with "protocol", indented by four spaces and without a final comma.
std::string Client(const std::string& rest) {
  return "{\n  \"client\": {\n    \"enable_udp\": true,\n    \"encrypt\": true,\n    \"fakedns\": true,\n" + rest +
         "\n  },\n  \"log_level\": \"info\"\n}";
}

// Compares whole documents as text, so indentation and key order count too. Global mode must give
// "all_proxy" and the other mode "foreign_direct", and an upper-case protocol must come out in
// lower case.
TEST(ConfigWriter, GoldenDocuments) {
  const std::string tcp_smart1 = Client(
      "    \"protocol\": \"tcp\",\n"
      "    \"routing\": {\n      \"builtin_mode\": true,\n      \"routing_mode\": \"foreign_direct\"\n    },\n"
      "    \"server_addr\": \"127.0.0.9:8443\",\n    \"socks5_port\": 5080,\n    \"speed_limit\": 0,\n"
      "    \"token\": \"tok-7f3e\"");
  // An empty document marks a row that expects the plain ws document, filled in before the
  // comparison.
  struct Case { std::string what; VpnConfig config; std::string document; };
  std::vector<Case> cases{
      // Extra settings of a tcp node are read and echoed, and none reaches the document.
      {"tcp smart1", Node("tcp", R"({"cf_ips":"1.1.1.1","ws_tls":"false","ws_path":"/p","server_addr":"x:1"})"),
       tcp_smart1},
      {"tcp smart2", Node("TCP", "", true),
       Client("    \"protocol\": \"tcp\",\n"
              "    \"routing\": {\n      \"builtin_mode\": true,\n      \"routing_mode\": \"all_proxy\"\n    },\n"
              "    \"server_addr\": \"127.0.0.9:8443\",\n    \"socks5_port\": 5080,\n    \"speed_limit\": 0,\n"
              "    \"token\": \"tok-7f3e\"")},
      {"ws without cf_ips", Node("ws", R"({"ws_tls":"true","ws_path":"/p"})"),
       Client("    \"protocol\": \"ws\",\n"
              "    \"routing\": {\n      \"builtin_mode\": true,\n      \"routing_mode\": \"foreign_direct\"\n    },\n"
              "    \"server_addr\": \"127.0.0.9:8443\",\n    \"socks5_port\": 5080,\n    \"speed_limit\": 0,\n"
              "    \"token\": \"tok-7f3e\"")},
      {"unreadable extra", Node("ws", R"({"cf_ips":"127.0.0.1",)"), ""},
      {"extra with a number", Node("ws", R"({"cf_ips":"127.0.0.1","ws_tls":true})"), ""},
      {"extra with a key twice", Node("ws", R"({"cf_ips":"127.0.0.1","cf_ips":"127.0.0.2"})"), ""},
      {"cf_ips only blanks and commas", Node("ws", R"({"cf_ips":" , ,, "})"), ""},
      {"cf_ips empty", Node("ws", R"({"cf_ips":""})"), ""},
  };
  // Whatever the ws node's extra settings hold, outside CDN mode the document is the plain one.
  const std::string ws_plain = cases[2].document;
  // The filler is taken from the third row by index, so rows inserted before it must move that
  // index. Unreadable extra settings and address lists without an address all have to end in this
  // same document.
  for (auto& c : cases) {
    if (c.document.empty()) c.document = ws_plain;
    EXPECT_EQ(Generate(c.config), c.document) << c.what;
  }
}

// CDN mode needs a ws node and at least one address in cf_ips. It adds ws_ip and ws_tls, while
// server_addr stays the node's own unless the extra settings name one.
TEST(ConfigWriter, CdnModeVariants) {
  // Looks at the parsed "client" object, so these checks do not depend on the layout pinned by the
  // golden documents.
  auto client = [](const VpnConfig& c) { return json::parse(Generate(c)).at("client"); };

  // Blanks and an empty piece around two addresses; upper-case protocol; no ws_tls: true.
  std::set<std::string> chosen;
  // The address is picked at random. If both are equally likely, 64 rounds miss one of them with a
  // chance of 2 x 2^-64, so the test is stable in practice.
  for (int i = 0; i < 64; ++i) {
    json cl = client(Node("WS", R"({"cf_ips":" 127.0.0.2 ,, 127.0.0.3 "})"));
    EXPECT_EQ(cl.at("protocol"), "ws");
    EXPECT_EQ(cl.at("ws_tls"), true);
    EXPECT_EQ(cl.at("server_addr"), "127.0.0.9:8443");
    EXPECT_FALSE(cl.contains("ws_path"));
    chosen.insert(cl.at("ws_ip").get<std::string>());
  }
  EXPECT_EQ(chosen, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));

  // ws_tls is true for "true" in any letter case and when missing or null; other strings, even "1"
  // and "", give false. An empty ws_path is dropped, but an empty server_addr replaces the node's
  // address.
  struct Case { std::string extra; json ws_tls; json ws_path; json server_addr; };
  for (const auto& c : std::vector<Case>{
           {R"({"cf_ips":"127.0.0.2","ws_tls":"TRUE"})", true, nullptr, "127.0.0.9:8443"},
           {R"({"cf_ips":"127.0.0.2","ws_tls":"tRuE","ws_path":"/w s"})", true, "/w s", "127.0.0.9:8443"},
           {R"({"cf_ips":"127.0.0.2","ws_tls":"false","ws_path":""})", false, nullptr, "127.0.0.9:8443"},
           {R"({"cf_ips":"127.0.0.2","ws_tls":"1"})", false, nullptr, "127.0.0.9:8443"},
           {R"({"cf_ips":"127.0.0.2","ws_tls":""})", false, nullptr, "127.0.0.9:8443"},
           {R"({"cf_ips":"127.0.0.2","server_addr":""})", true, nullptr, ""},
           {R"({"cf_ips":"127.0.0.2","server_addr":"edge.test:443","ws_tls":null})", true, nullptr, "edge.test:443"},
           // Array form: values in field order, trailing ones may be missing.
           {R"(["127.0.0.2","false","/a","edge.test:443"])", false, "/a", "edge.test:443"},
           {R"(["127.0.0.2"])", true, nullptr, "127.0.0.9:8443"},
           {R"(  ["127.0.0.2", null, "/b"]  )", true, "/b", "127.0.0.9:8443"},
       }) {
    json cl = client(Node("ws", c.extra));
    EXPECT_EQ(cl.at("ws_ip"), "127.0.0.2") << c.extra;
    EXPECT_EQ(cl.at("ws_tls"), c.ws_tls) << c.extra;
    // A missing key is read as null, so a null in the table stands for "no ws_path in the
    // document".
    EXPECT_EQ(cl.value("ws_path", json(nullptr)), c.ws_path) << c.extra;
    EXPECT_EQ(cl.at("server_addr"), c.server_addr) << c.extra;
  }
  // Five elements are more than the record has: unreadable, so no CDN mode.
  EXPECT_FALSE(client(Node("ws", R"(["127.0.0.2",null,null,null,null])")).contains("ws_ip"));
}

// Covers the reader of the extra settings by itself, then the console output of the generator,
// whose wording and order are pinned.
TEST(ConfigWriter, ExtraReadingAndConsoleBlock) {
  struct Case { std::string extra, error; };
  // Unknown fields may hold anything and are skipped, and null is accepted for a known one. A
  // known field of the wrong type or given twice makes the whole text unreadable.
  for (const auto& c : std::vector<Case>{
           {R"({"cf_ips":"a","other":{"deep":[1]}})", ""},
           {R"({"cf_ips":null})", ""},
           {R"({"ws_tls":true})", "invalid type: boolean `true`, expected a string"},
           {R"({"ws_path":"/a","ws_path":"/b"})", "duplicate field `ws_path`"},
           {R"("text")", "invalid type: string \"text\", expected struct NodeExtraConfig"},
           {R"([1])", "invalid type: integer `1`, expected a string"},
       }) {
    auto r = read_node_extra(c.extra);
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.extra;
  }

  // The token is distinctive so that a search of the output cannot match by chance, and the limit
  // of 12 differs from the helper's 0 to show that it is carried over.
  VpnConfig c = Node("Ws", R"({"cf_ips":"127.0.0.2"})");
  c.user_token = "tok-DISTINCT-9c41";
  c.speed_limit = 12;
  // Each capture must be ended by its GetCaptured call before the next begins, as a stream can
  // have just one capture at a time.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const std::string document = Generate(c);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The token has to be in the document, since the core needs it, yet must not reach either output
  // stream.
  EXPECT_THAT(document, testing::HasSubstr("\"token\": \"tok-DISTINCT-9c41\""));
  EXPECT_THAT(document, testing::HasSubstr("\"speed_limit\": 12"));
  EXPECT_NE(document.back(), '\n');
  EXPECT_EQ(out.find("tok-DISTINCT-9c41"), std::string::npos) << out;
  EXPECT_EQ(err.find("tok-DISTINCT-9c41"), std::string::npos) << err;
  // The protocol was given as "Ws" and is printed in lower case, while the extra text is echoed as
  // it came.
  EXPECT_THAT(out, testing::StartsWith("=== VPN 连接信息 ===\nnode_ip: 127.0.0.9\nnode_port: 8443\nprotocol: ws\n"
                                       "extra: {\"cf_ips\":\"127.0.0.2\"}\n====================\nextra 解析成功: "));
  EXPECT_THAT(out, testing::HasSubstr("使用 CDN 配置: server_addr=127.0.0.9:8443, ws_ip=127.0.0.2, ws_tls=true\n"
                                      "=== 最终 Tavro 配置 ===\n{\n"));
  EXPECT_THAT(out, testing::EndsWith("}\n======================\n"));

  // An unreadable extra is not fatal: the reader's error is printed and generation goes on with
  // the defaults.
  testing::internal::CaptureStdout();
  Generate(Node("ws", R"({"cf_ips":1})"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("extra 解析失败: invalid type: integer `1`, expected a string, 使用默认配置\n"));
  testing::internal::CaptureStdout();
  // A lone comma and blank are valid text but hold no address, so this gives the warning about
  // cf_ips and not the parse failure above.
  Generate(Node("ws", R"({"cf_ips":", "})"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("Warning: cf_ips 为空，使用默认配置\n"));
  testing::internal::CaptureStdout();
  Generate(Node("tcp", ""));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("extra 为空，使用默认配置\n"));
}

// Lowering has to follow Unicode, not bytes. The last sigma of "ΣΑΣ" becomes the final form "ς"
// while the first becomes "σ", and "İ" grows from two bytes to three, so the length may change.
TEST(LowerCase, FullUnicode) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"WS", "ws"}, {"Tcp", "tcp"}, {"ÀÉÎ", "àéî"}, {"ΣΑΣ", "σας"}, {"İ", "i\xcc\x87"}, {"Ｗｓ", "ｗｓ"}, {"", ""}}) {
    EXPECT_EQ(lower_case(c.in), c.out) << c.in;
  }
}

// --- speed tests ------------------------------------------------------------------------------

TEST(SpeedBodies, DefaultsCaseAndTimeouts) {
  // One server with every field set and one with just address and URL, so each body is checked
  // both for given values and for missing ones.
  SpeedTestServer full{"n1", "127.0.0.9:1", "t", false, "WS", "127.0.0.2", true, "http://127.0.0.1:9/generate_204"};
  SpeedTestServer bare;
  bare.server_addr = "127.0.0.9:2";
  bare.test_url = "http://127.0.0.1:9/generate_204";

  // The single body lowers the protocol and replaces missing fields: encrypt becomes true,
  // protocol "tcp" and token empty, while id, ws_ip and ws_tls are left out.
  EXPECT_EQ(single_test_body(full, 3),
            json::parse(R"({"encrypt":false,"id":"n1","protocol":"ws","server_addr":"127.0.0.9:1","test_url":"http://127.0.0.1:9/generate_204","timeout":3,"token":"t","ws_ip":"127.0.0.2","ws_tls":true})"));
  EXPECT_EQ(single_test_body(bare, std::nullopt),
            json::parse(R"({"encrypt":true,"protocol":"tcp","server_addr":"127.0.0.9:2","test_url":"http://127.0.0.1:9/generate_204","timeout":10,"token":""})"));
  // An explicit 0 must be passed on and not be mistaken for a missing time-out.
  EXPECT_EQ(single_test_body(bare, 0).at("timeout"), 0);
  // Unlike the single body, the batch body keeps "WS" as given and writes missing id, token, ws_ip
  // and ws_tls as null. It is compared as text, which pins the key order too.
  EXPECT_EQ(batch_body({full, bare}, std::nullopt).dump(),
            R"({"servers":[{"encrypt":false,"id":"n1","protocol":"WS","server_addr":"127.0.0.9:1","test_url":"http://127.0.0.1:9/generate_204","token":"t","ws_ip":"127.0.0.2","ws_tls":true},)"
            R"({"encrypt":true,"id":null,"protocol":"tcp","server_addr":"127.0.0.9:2","test_url":"http://127.0.0.1:9/generate_204","token":null,"ws_ip":null,"ws_tls":null}],"timeout":4})");
  // No servers must still give an empty array, not null.
  EXPECT_EQ(batch_body({}, 10).dump(), R"({"servers":[],"timeout":10})");

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case { std::optional<uint64_t> given; uint64_t single, batch; };
  // The batch allowance adds 10 s: 3 gives 13, and a missing value counts as 4 and gives 14. kMax
  // - 10 just reaches kMax; kMax - 9 would wrap round to 0, which tavro_request refuses unsent, so
  // the sum stops at kMax.
  for (const auto& c : std::vector<Case>{{std::nullopt, 4, 14}, {0, 0, 10}, {3, 3, 13}, {10, 10, 20},
                                          {kMax - 10, kMax - 10, kMax}, {kMax - 9, kMax - 9, kMax}, {kMax, kMax, kMax}}) {
    EXPECT_EQ(single_request_timeout(c.given), c.single);
    EXPECT_EQ(batch_request_timeout(c.given), c.batch);
  }
}

TEST(ConnectionId, VersionFourLowerCaseAndFresh) {
  // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, which
  // are the bits new_connection_id sets by hand.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_connection_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // A repeat among 100 identifiers would mean that the source is not random, as each has 122
  // random bits.
  EXPECT_EQ(seen.size(), 100u);
}

// The list is in search order, so the platform's own name is tried before the general one, and the
// working directory before the folders below it.
TEST(CoreLocation, RelativeCandidatesOnlyInDevelopmentBuilds) {
  EXPECT_THAT(relative_candidates(false), testing::IsEmpty());
  EXPECT_THAT(relative_candidates(true),
              testing::ElementsAre("./tavro-client-darwin", "tavro-client-darwin", "./tavro-client", "tavro-client",
                                   "desktop/resources/bin/tavro-client-darwin",
                                   "./desktop/resources/bin/tavro-client-darwin"));
}

// Builds up a folder step by step and checks after each step which program wins. Later steps rely
// on the files made by earlier ones, so their order must stay.
TEST(CoreLocation, SearchOrderAndNotFoundText) {
  namespace fs = std::filesystem;
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/orv-locate-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path old = fs::current_path();
  // Relative candidates are looked up from the working directory. That belongs to the whole
  // process, so it is put back at the end, before the folder is removed.
  fs::current_path(dir);
  const std::string not_found = "找不到Linux (tavro-client-darwin)平台的tavro客户端程序";
  auto found = [](const ResourceDir& res, bool dev) {
    auto r = find_tavro_client_path(res, dev);
    return r ? *r : "error: " + r.error();
  };
  EXPECT_EQ(found(dir, true), "error: " + not_found);
  // One byte without execute rights is enough to be found, so the search does not test whether the
  // file can be run.
  std::ofstream(dir / "tavro-client").put('x');
  EXPECT_EQ(found(std::nullopt, true), "./tavro-client");
  EXPECT_EQ(found(dir, false), "error: " + not_found);  // the working directory is not searched
  fs::create_directories(dir / "desktop/resources/bin");
  std::ofstream(dir / "desktop/resources/bin/tavro-client-darwin").put('x');
  // The new file is a candidate as well, but it comes later in the list, so the earlier match
  // still wins.
  EXPECT_EQ(found(std::nullopt, true), "./tavro-client");
  fs::create_directories(dir / "app/resources/bin");
  std::ofstream(dir / "app/resources/bin/tavro-client-darwin").put('x');
  // A program in the resource folder is found without the development flag, and the path returned
  // is the full one.
  EXPECT_EQ(found(dir / "app", false), (dir / "app/resources/bin/tavro-client-darwin").string());
  // A resource folder without the program is no error in a development build: the search goes on
  // to the relative candidates.
  EXPECT_EQ(found(dir / "elsewhere", true), "./tavro-client");
  fs::current_path(old);
  fs::remove_all(dir);
}

}  // namespace
