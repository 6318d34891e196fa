/*
 * Calls the back end's JSON-RPC methods over sealed HTTP. Each per-method operation builds a
 * parameter object and passes it to call(), which looks up the token rule in the two tables and
 * hands over to call_method(); that seals the request, sends it, opens the reply and separates
 * result from error, and read_result() turns the result into a record. The sign-in token, base
 * address and pinned IP sit in locked cells that are read anew on each call, so a change applies
 * from the next request on. Failures come back as error texts, and callers depend on their exact
 * wording.
 */
#include "jsonrpc_client/jsonrpc_client.h"

#include <openssl/rand.h>

#include <cstdio>

#include "common/utf8.h"
#include "encrypted_http/deployment.h"

namespace jsonrpc_client {
namespace {

using encrypted_http::HttpReply;

// ASCII lower-casing gives the same answer as full Unicode lower-casing here: no non-ASCII
// character lower-cases to a lone ASCII letter of the two phrases looked for.
std::string ascii_lower(std::string s) {
  // Only the bytes A to Z change, so the bytes of multi-byte UTF-8 characters pass through
  // untouched.
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Either sign is enough: code 401, or one of two phrases anywhere in the message in any letter
// case. An error with code -32000 and the message "Unauthorized: token expired" therefore counts
// as well.
bool is_unauthorized(const JsonRpcError& e) {
  if (e.code == 401) return true;
  const std::string m = ascii_lower(e.message);
  return m.find("unauthorized") != std::string::npos ||
         m.find("authorization header required") != std::string::npos;
}

// Methods that get the stored token as an Authorization header. Names are matched exactly,
// including case, so a new operation needs its name here or in the table below.
constexpr std::string_view kWithToken[] = {
    "quorvane.get_user_basic_info", "quorvane.register_device", "quorvane.bind_email",
    "quorvane.track_event", "quorvane.get_node_info", "quorvane.get_nodes_info",
    "quorvane.get_my_feedbacks", "quorvane.submit_feedback", "quorvane.webview.get_packages",
    "validateCoupon", "createPaymentOrder", "createPaymentCheckout", "getPaymentOrderStatus",
    "getUserPaymentOrders", "getEnabledPaymentPlatforms", "getMyInvitations"};
// Methods sent without the header. Two of them, bind_sales_channel and get_user_info, still need a
// sign-in, but their operations put the token into the parameters.
constexpr std::string_view kWithoutToken[] = {
    "quorvane.login", "quorvane.register", "quorvane.guest_register",
    "quorvane.verification_email", "quorvane.verification_code", "quorvane.get_app_config",
    "quorvane.check_version", "quorvane.webview.bind_sales_channel",
    "quorvane.webview.get_user_info"};

}  // namespace

std::string uuid_v4() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  // The high half of byte 6 becomes the version digit 4: 0xab turns into 0x4b, so the third group
  // starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become binary 10, the UUID variant: 0xff turns into 0xbf, and the
  // fourth group starts with 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

// Three answers: true, false, and none for a name in neither table. The caller decides what none
// means; call() treats it as false.
std::optional<bool> attaches_token(std::string_view method) {
  for (auto m : kWithToken) {
    if (m == method) return true;
  }
  for (auto m : kWithoutToken) {
    if (m == method) return false;
  }
  return std::nullopt;
}

// Only the key is checked here. A base URL that cannot be used is not noticed until a request is
// made with it.
common::Result<JsonRpcClient> JsonRpcClient::create(std::string_view base_url, std::string_view key_text,
                                                    std::chrono::milliseconds timeout) {
  auto k = seal::parse_key(key_text);
  if (k.fault == seal::KeyParse::Fault::kHex) {
    return common::Err{"Failed to decode encryption key: " + k.reason};
  }
  if (k.fault == seal::KeyParse::Fault::kLength) {
    return common::Err{"Encryption key must be 32 bytes (64 hex characters)"};
  }
  // The private default constructor leaves the cells unset, and the other methods use them without
  // a check, so a client has to come from here with all three filled.
  JsonRpcClient c;
  c.session_token_ = common::make_cell<std::optional<std::string>>();
  c.base_url_ = common::make_cell<std::string>(std::string(base_url));
  c.server_ip_ = common::make_cell<std::optional<std::string>>();
  c.key_ = k.key;
  c.timeout_ = timeout;
  return c;
}

common::Result<std::shared_ptr<encrypted_http::HttpClient>> JsonRpcClient::create_client_with_ip(
    std::string_view ip, std::string_view url) const {
  using encrypted_http::UrlParse;
  auto u = encrypted_http::parse_url(url);
  if (u.fault == UrlParse::Fault::kInvalid) return common::Err{"Invalid URL: " + u.reason};
  if (u.fault == UrlParse::Fault::kNoHost) return common::Err{"URL missing host"};
  auto addr = encrypted_http::parse_socket_address(std::string(ip) + ":" +
                                                   std::to_string(encrypted_http::effective_port(u.parts)));
  if (!addr) return common::Err{"Failed to parse address: " + addr.error()};
  auto c = encrypted_http::HttpClient::create(
      {timeout_, *addr, std::string(encrypted_http::kJsonRpcUserAgent)});
  if (!c) return common::Err{"Failed to create HTTP client: " + c.error()};
  return std::move(*c);
}

common::Result<std::string> JsonRpcClient::encrypt(std::string_view plaintext) const {
  return seal::encrypt(key_, plaintext, seal::Texts::kEnglish);
}

common::Result<std::string> JsonRpcClient::decrypt(std::string_view sealed) const {
  return seal::decrypt(key_, sealed, seal::Texts::kEnglish);
}

// Runs one request from start to end and stops at the first failing step with that step's error
// text. The token, address and IP are read here, not passed in, so the caller picks only whether a
// token may go along.
common::Result<nlohmann::json> JsonRpcClient::call_method(std::string_view method,
                                                          const nlohmann::json& params,
                                                          bool attach_token) const {
  // With this handler dump() writes a replacement character for invalid UTF-8; the default handler
  // would throw, and this method reports failures only as values.
  const auto replace = nlohmann::json::error_handler_t::replace;
  // The envelope is joined by hand, which fixes the member order as jsonrpc, method, params, id; a
  // default nlohmann object would write them sorted by name. The method name goes through dump()
  // to be quoted and escaped, while the UUID needs no escaping.
  const std::string request = "{\"jsonrpc\":\"2.0\",\"method\":" +
                              nlohmann::json(std::string(method)).dump(-1, ' ', false, replace) +
                              ",\"params\":" + params.dump(-1, ' ', false, replace) + ",\"id\":\"" +
                              uuid_v4() + "\"}";
  auto sealed = encrypt(request);
  if (!sealed) return common::Err{sealed.error()};

  // One copy of the base serves both the request URL and the pinned address, so the two agree on
  // the port even if the cell changes meanwhile.
  const std::string base = base_url_->get();
  const std::optional<std::string> ip = server_ip_->get();
  const std::string url = base + "/api/encryption/rpc";

  // The HTTP client is made anew for each call, since the pin is fixed when it is created. Without
  // a pinned IP no address is passed.
  std::shared_ptr<encrypted_http::HttpClient> client;
  if (ip) {
    auto pinned = create_client_with_ip(*ip, base);
    if (!pinned) return common::Err{pinned.error()};
    client = std::move(*pinned);
  } else {
    auto plain = encrypted_http::HttpClient::create(
        {timeout_, std::nullopt, std::string(encrypted_http::kJsonRpcUserAgent)});
    if (!plain) return common::Err{"Failed to create HTTP client: " + plain.error()};
    client = std::move(*plain);
  }

  encrypted_http::HttpRequest req;
  req.method = encrypted_http::Method::kPost;
  req.url = url;
  // The sealed text is moved into the body, so sealed must not be read after this.
  req.body = std::move(*sealed);
  req.headers.push_back({"Content-Type", "text/plain"});
  // Being allowed to send the token does not require one: when none is stored the request goes out
  // without the header, and the back end decides what to answer.
  if (attach_token) {
    if (auto token = session_token_->get()) req.headers.push_back({"Authorization", "Bearer " + *token});
  }

  HttpReply r = client->send(req);
  // These two outcomes mean no response head arrived, so they are sorted out before the status is
  // looked at.
  if (r.outcome == HttpReply::Outcome::kSendFailed || r.outcome == HttpReply::Outcome::kHeaderTimeout) {
    return common::Err{"Network error: " + r.error};
  }
  // The status is judged before a failed body read: a 503 whose body broke off is reported as an
  // HTTP error with an empty body text, not as a read error.
  if (r.status < 200 || r.status > 299) {
    std::string body = r.outcome == HttpReply::Outcome::kOk ? common::utf8::decode_lossy(r.body) : "";
    return common::Err{"HTTP " + encrypted_http::status_text(r.status) + ": " + body};
  }
  if (r.outcome == HttpReply::Outcome::kReadFailed) {
    return common::Err{"Failed to read response: " + r.error};
  }
  auto plaintext = decrypt(common::utf8::decode_lossy(r.body));
  if (!plaintext) return common::Err{plaintext.error()};

  auto reply = records::read_text<JsonRpcResponse>(*plaintext, records::Duplicates::kKept);
  if (!reply) return common::Err{"Failed to parse response: " + reply.error()};
  // An error member wins over a result when a reply has both.
  if (reply->error) {
    // A refused sign-in is reduced to this one fixed word, without the back end's message, so
    // callers can compare the text as a whole.
    if (is_unauthorized(*reply->error)) return common::Err{"UNAUTHORIZED"};
    return common::Err{"RPC error: " + reply->error->message};
  }
  // A missing result and a null one are the same failure here; false, 0 and {} are valid results.
  if (!reply->result || reply->result->is_null()) return common::Err{"No result in response"};
  return std::move(*reply->result);
}

// Passing no value clears the stored token; token_parameter() then fails and the Authorization
// header is left out.
void JsonRpcClient::set_jwt(std::optional<std::string> token) { session_token_->set(std::move(token)); }

// Both cells are locked before either is written and stay locked until both are, so address and IP
// change as a pair. Other code that takes both locks must also take base_url_ first, or the two
// could deadlock.
void JsonRpcClient::update_server(const std::string& address, const std::string& ip) {
  auto base_lock = base_url_->lock();
  auto ip_lock = server_ip_->lock();
  base_url_->locked_value(base_lock) = address;
  server_ip_->locked_value(ip_lock) = ip;
  ip_lock.unlock();
  base_lock.unlock();
}

common::Result<nlohmann::json> JsonRpcClient::call(std::string_view method,
                                                   const nlohmann::json& params) const {
  // A method missing from the bearer table is sent without the token rather than leak it.
  return call_method(method, params, attaches_token(method).value_or(false));
}

// Operations that send the token as a parameter ask for it first, so without a sign-in they fail
// before any request is made.
common::Result<std::string> JsonRpcClient::token_parameter() const {
  auto token = session_token_->get();
  if (!token) return common::Err{"未登录"};
  return std::move(*token);
}

common::Result<nlohmann::json> JsonRpcClient::bind_sales_channel(const std::string& sales_invite_code) const {
  auto token = token_parameter();
  if (!token) return common::Err{token.error()};
  nlohmann::json params = nlohmann::json::object();
  params["sales_invite_code"] = sales_invite_code;
  params["token"] = std::move(*token);
  return call("quorvane.webview.bind_sales_channel", params);
}

// Reads the same record type as get_user_profile_info(), but the token travels in the
// Authorization header and the parameters stay empty.
common::Result<records::UserBasicInfoResponse> JsonRpcClient::get_user_basic_info() const {
  return read_result<records::UserBasicInfoResponse>(
      call("quorvane.get_user_basic_info", nlohmann::json::object()), "user info");
}

// The parameter form of the user query: its method is in the table without a header, so the token
// has to be placed in the parameters.
common::Result<records::UserBasicInfoResponse> JsonRpcClient::get_user_profile_info() const {
  auto token = token_parameter();
  if (!token) return common::Err{token.error()};
  nlohmann::json params = nlohmann::json::object();
  params["token"] = std::move(*token);
  return read_result<records::UserBasicInfoResponse>(call("quorvane.webview.get_user_info", params),
                                                     "user profile info");
}

// The device object becomes the parameters as it is; no field is added or checked.
common::Result<records::RegisterDeviceResponse> JsonRpcClient::register_device(
    const nlohmann::json& device) const {
  return read_result<records::RegisterDeviceResponse>(call("quorvane.register_device", device),
                                                      "register device");
}

// The token is stored only after the reply was read into its record. A failed call, an unreadable
// reply or a reply without a token leaves the earlier token in place.
common::Result<records::LoginResponse> JsonRpcClient::login(const std::string& email,
                                                            const std::string& password,
                                                            const std::string& captcha_id,
                                                            const std::string& captcha_code) {
  nlohmann::json params = nlohmann::json::object();
  params["email"] = email;
  params["password"] = password;
  params["captcha_id"] = captcha_id;
  params["captcha_code"] = captcha_code;
  return keep_token(read_result<records::LoginResponse>(call("quorvane.login", params), "login"));
}

common::Result<records::RegisterResponse> JsonRpcClient::register_account(
    const std::string& email, const std::string& password, const std::string& verify_code,
    const std::optional<std::string>& invite_code, const std::optional<std::string>& sales_invite_code) {
  nlohmann::json params = nlohmann::json::object();
  params["email"] = email;
  params["password"] = password;
  params["verify_code"] = verify_code;
  // A code that is not given leaves its key out altogether, but a given empty string is still sent
  // as "".
  if (invite_code) params["invite_code"] = *invite_code;
  if (sales_invite_code) params["sales_invite_code"] = *sales_invite_code;
  return keep_token(read_result<records::RegisterResponse>(call("quorvane.register", params), "register"));
}

// The account is requested with the device identifier alone, without email or password; a token in
// the reply is kept just as after login().
common::Result<records::GuestRegisterResponse> JsonRpcClient::guest_register(
    const std::string& device_id, const std::optional<std::string>& sales_invite_code) {
  nlohmann::json params = nlohmann::json::object();
  params["device_id"] = device_id;
  if (sales_invite_code) params["sales_invite_code"] = *sales_invite_code;
  return keep_token(read_result<records::GuestRegisterResponse>(call("quorvane.guest_register", params),
                                                                "guest register"));
}

// Unlike the other operations that keep a token, this one sends the current token as a header, and
// a token in the reply then replaces it.
common::Result<records::BindEmailResponse> JsonRpcClient::bind_email(const std::string& email,
                                                                     const std::string& password,
                                                                     const std::string& verify_code) {
  nlohmann::json params = nlohmann::json::object();
  params["email"] = email;
  params["password"] = password;
  params["verify_code"] = verify_code;
  return keep_token(read_result<records::BindEmailResponse>(call("quorvane.bind_email", params), "bind email"));
}

common::Result<records::VerificationCodeResponse> JsonRpcClient::verification_code() const {
  // Methods without parameters still send an empty object, so the request reads "params":{}.
  return read_result<records::VerificationCodeResponse>(
      call("quorvane.verification_code", nlohmann::json::object()), "verification code");
}

common::Result<records::VerificationEmailResponse> JsonRpcClient::verification_email(
    const std::string& email, const std::string& captcha_id, const std::string& captcha_code) const {
  nlohmann::json params = nlohmann::json::object();
  params["email"] = email;
  params["captcha_id"] = captcha_id;
  params["captcha_code"] = captcha_code;
  return read_result<records::VerificationEmailResponse>(call("quorvane.verification_email", params),
                                                         "email verification");
}

namespace {
// {} with "key" only when the value is given.
nlohmann::json OnlyGiven(const char* key, const std::optional<std::string>& value) {
  // Made an object explicitly: a default json value is null, and a call without the optional value
  // would send "params":null.
  nlohmann::json params = nlohmann::json::object();
  if (value) params[key] = *value;
  return params;
}
}  // namespace

common::Result<records::NodeInfoResponse> JsonRpcClient::get_node_info(
    const std::optional<std::string>& area) const {
  return read_result<records::NodeInfoResponse>(call("quorvane.get_node_info", OnlyGiven("area", area)),
                                                "node info");
}

// The list is wrapped in a "nodes" member. A result without it is an error, while an empty array
// inside it is a valid empty list.
common::Result<std::vector<records::NodeInfoResponse>> JsonRpcClient::get_nodes_info(
    const std::optional<std::string>& area) const {
  auto result = call("quorvane.get_nodes_info", OnlyGiven("area", area));
  if (!result) return common::Err{result.error()};
  // The object test comes first because reading a member by name below would throw on an array or
  // a number.
  if (!result->is_object() || !result->contains("nodes")) {
    return common::Err{std::string("Missing 'nodes' field in response")};
  }
  return read_result<std::vector<records::NodeInfoResponse>>((*result)["nodes"], "nodes info");
}

common::Result<records::AppConfigResponse> JsonRpcClient::get_app_config(
    const std::optional<std::string>& category) const {
  return read_result<records::AppConfigResponse>(
      call("quorvane.get_app_config", OnlyGiven("category", category)), "app config");
}

common::Result<records::CheckVersionResponse> JsonRpcClient::check_version(const std::string& platform,
                                                                           const std::string& current_version,
                                                                           std::optional<int64_t> user_id) const {
  nlohmann::json params = {{"platform", platform}, {"current_version", current_version}};
  // The identifier is added only when given, so a check before sign-in can leave it out.
  if (user_id) params["user_id"] = *user_id;
  return read_result<records::CheckVersionResponse>(call("quorvane.check_version", params), "check version");
}

common::Result<std::vector<records::PackageItem>> JsonRpcClient::get_packages() const {
  auto result = call("quorvane.webview.get_packages", nlohmann::json::object());
  if (!result) return common::Err{result.error()};
  // The list is the result itself or its first array member of these; none is an empty list.
  nlohmann::json list = nlohmann::json::array();
  if (result->is_array()) {
    list = *result;
  } else if (result->is_object()) {
    // The first name that holds an array wins, even an empty one: {"data":{},"list":[a]} gives
    // [a], but {"data":[],"items":[a]} gives an empty list. Changing the order of the names
    // changes which list is read.
    for (const char* key : {"data", "list", "packages", "items"}) {
      auto it = result->find(key);
      if (it != result->end() && it->is_array()) {
        list = *it;
        break;
      }
    }
  }
  return read_result<std::vector<records::PackageItem>>(list, "packages");
}

// Stricter than get_packages(): the list is accepted only under "platforms", and its absence is an
// error instead of an empty list.
common::Result<std::vector<records::PaymentPlatform>> JsonRpcClient::get_enabled_payment_platforms() const {
  auto result = call("getEnabledPaymentPlatforms", nlohmann::json::object());
  if (!result) return common::Err{result.error()};
  if (!result->is_object() || !result->contains("platforms")) {
    return common::Err{std::string("Missing 'platforms' field in response")};
  }
  return read_result<std::vector<records::PaymentPlatform>>((*result)["platforms"], "payment platforms");
}

common::Result<records::ValidateCouponResponse> JsonRpcClient::validate_coupon(const std::string& coupon_code,
                                                                               double order_amount) const {
  const nlohmann::json params = {{"coupon_code", coupon_code}, {"order_amount", order_amount}};
  return read_result<records::ValidateCouponResponse>(call("validateCoupon", params), "validate coupon");
}

// The snapshot is sent as one JSON string, so JSON text inside it arrives escaped and not as
// nested members.
common::Result<records::CreatePaymentOrderResponse> JsonRpcClient::create_payment_order(
    const std::string& order_id, double original_amount, const std::string& order_snapshot,
    const std::optional<std::string>& coupon_code) const {
  // Starting from OnlyGiven() gives an object with or without the coupon, to which the required
  // fields are then added.
  nlohmann::json params = OnlyGiven("coupon_code", coupon_code);
  params["order_id"] = order_id;
  params["original_amount"] = original_amount;
  params["order_snapshot"] = order_snapshot;
  return read_result<records::CreatePaymentOrderResponse>(call("createPaymentOrder", params),
                                                          "create payment order");
}

common::Result<records::CreatePaymentCheckoutResponse> JsonRpcClient::create_payment_checkout(
    const std::string& payment_order_id, const std::optional<std::string>& payment_type) const {
  nlohmann::json params = OnlyGiven("payment_type", payment_type);
  params["payment_order_id"] = payment_order_id;
  return read_result<records::CreatePaymentCheckoutResponse>(call("createPaymentCheckout", params),
                                                             "create payment checkout");
}

common::Result<records::PaymentOrderStatusResponse> JsonRpcClient::get_payment_order_status(
    const std::string& payment_order_id) const {
  // The braces hold one name and value pair, which nlohmann reads as an object with that single
  // member.
  return read_result<records::PaymentOrderStatusResponse>(
      call("getPaymentOrderStatus", {{"payment_order_id", payment_order_id}}), "payment order status");
}

namespace {
// Shared by the paged lists. No page, a size of 50 and an empty status give
// {"page":1,"page_size":50}: an empty status counts as not given, so a cleared filter is not sent
// as "".
nlohmann::json PageParams(std::optional<int32_t> page, std::optional<int32_t> page_size,
                          const std::optional<std::string>& status = std::nullopt) {
  nlohmann::json params = {{"page", page.value_or(1)}, {"page_size", page_size.value_or(20)}};
  if (status && !status->empty()) params["status"] = *status;
  return params;
}
}  // namespace

common::Result<nlohmann::json> JsonRpcClient::get_user_payment_orders(std::optional<int32_t> page,
                                                                      std::optional<int32_t> page_size,
                                                                      const std::optional<std::string>& status) const {
  return call("getUserPaymentOrders", PageParams(page, page_size, status));
}

common::Result<nlohmann::json> JsonRpcClient::get_my_invitations(std::optional<int32_t> page,
                                                                 std::optional<int32_t> page_size) const {
  // This list has no status filter, so the helper's default leaves the key out.
  return call("getMyInvitations", PageParams(page, page_size));
}

common::Result<nlohmann::json> JsonRpcClient::get_my_feedbacks(std::optional<int32_t> page,
                                                               std::optional<int32_t> page_size,
                                                               const std::optional<std::string>& status) const {
  return call("quorvane.get_my_feedbacks", PageParams(page, page_size, status));
}

common::Result<nlohmann::json> JsonRpcClient::submit_feedback(const std::string& platform,
                                                              const std::string& content) const {
  return call("quorvane.submit_feedback", {{"content", content}, {"platform", platform}});
}

common::Result<records::TrackEventResponse> JsonRpcClient::track_event(const nlohmann::json& event) const {
  return read_result<records::TrackEventResponse>(call("quorvane.track_event", event), "track event");
}

// The static is initialised once, even when several threads arrive together, and its outcome is
// kept for the life of the process. That includes a failure: correcting the key later does not
// help, and deployment changes after the first call are not seen here. Tests must therefore set
// the deployment before anything asks for this client.
common::Result<std::shared_ptr<SharedJsonRpcClient>> JSONRPC_CLIENT() {
  static const common::Result<std::shared_ptr<SharedJsonRpcClient>> instance =
      []() -> common::Result<std::shared_ptr<SharedJsonRpcClient>> {
    const auto d = encrypted_http::deployment();
    auto c = JsonRpcClient::create(d.backend_base_url, d.backend_key);
    if (!c) {
      return common::Err{"Failed to create JSON-RPC client with encryption key: \"" + c.error() + "\""};
    }
    // Callers get shared pointers to this one locked client, so an address or token set through
    // one of them is seen by the others.
    return std::make_shared<SharedJsonRpcClient>(std::move(*c));
  }();
  return instance;
}

}  // namespace jsonrpc_client
