#pragma once
// The speed-test records that travel in the control API's JSON.
#include <cstdint>
#include <string>

#include "pkg/jsonread/jsonread.h"

namespace speedy {

struct SpeedyServer {
  std::string id;
  std::string server_addr;
  std::string token;
  std::string protocol;
  std::string ws_path;
  std::string ws_ip;
  bool ws_tls = false;
};

struct SpeedyResult {
  std::string id;
  std::string server_addr;
  std::int64_t delay = 0;  // ms; 0 when the test failed
  bool success = false;
  std::string error_message;
  std::int64_t test_time = 0;  // Unix ms when the measurement ended
  std::string test_url;
  std::int64_t timeout = 0;  // s
};

// Reads a server record; members it does not know (encrypt, test_url) are ignored and null
// counts as absent. Throws jsonread::Error for a member of the wrong type.
SpeedyServer ReadServer(const jsonread::Object& o);

// The records in their own member order; an empty id is left out.
jsonread::Json ToJson(const SpeedyServer& s);
jsonread::Json ToJson(const SpeedyResult& r);

}  // namespace speedy
