/*
 * Converts the speed-test records between structs and JSON, with one reader for servers and a
 * writer for each record type.
 */
#include "internal/speedy/records.h"

namespace speedy {

SpeedyServer ReadServer(const jsonread::Object& o) {
  SpeedyServer s;
  o.Text("id", s.id);
  o.Text("server_addr", s.server_addr);
  o.Text("token", s.token);
  o.Text("protocol", s.protocol);
  o.Text("ws_path", s.ws_path);
  o.Text("ws_ip", s.ws_ip);
  o.Bool("ws_tls", s.ws_tls);
  return s;
}

jsonread::Json ToJson(const SpeedyServer& s) {
  jsonread::Json j = jsonread::Json::object();
  // Members come out in the order they are assigned, so moving a line changes the document. Apart
  // from id, empty values are written too, such as ws_ip as "".
  if (!s.id.empty()) j["id"] = s.id;
  j["server_addr"] = s.server_addr;
  j["token"] = s.token;
  j["protocol"] = s.protocol;
  j["ws_path"] = s.ws_path;
  j["ws_ip"] = s.ws_ip;
  j["ws_tls"] = s.ws_tls;
  return j;
}

jsonread::Json ToJson(const SpeedyResult& r) {
  jsonread::Json j = jsonread::Json::object();
  if (!r.id.empty()) j["id"] = r.id;
  j["server_addr"] = r.server_addr;
  j["delay"] = r.delay;
  j["success"] = r.success;
  j["error_message"] = r.error_message;
  j["test_time"] = r.test_time;
  j["test_url"] = r.test_url;
  j["timeout"] = r.timeout;
  return j;
}

}  // namespace speedy
