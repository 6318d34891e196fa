/*
 * Checks the record conversions mostly by comparing whole JSON strings, which fixes member names,
 * order and escaping at once.
 */
#include "internal/speedy/records.h"

#include <gtest/gtest.h>

namespace {

TEST(SpeedyRecords, ServerReadsKnownMembersOnly) {
  // The members are shuffled and ws_ip is null, so the expected text shows the writer's own order
  // and an empty string for the null.
  const jsonread::Json j = jsonread::Parse(
      R"({"test_url":"http://x/","encrypt":true,"ws_tls":true,"ws_ip":null,"protocol":"ws","token":"t",
          "server_addr":"h:1","id":"n1","ws_path":"/w"})");
  const speedy::SpeedyServer s = speedy::ReadServer(jsonread::Object(j, "servers[0]"));
  EXPECT_EQ(jsonread::DumpEscaped(speedy::ToJson(s)),
            R"({"id":"n1","server_addr":"h:1","token":"t","protocol":"ws","ws_path":"/w","ws_ip":"","ws_tls":true})");
  const jsonread::Json bad = jsonread::Parse(R"({"ws_tls":"yes"})");
  EXPECT_THROW(speedy::ReadServer(jsonread::Object(bad, "servers[3]")), jsonread::Error);
}

TEST(SpeedyRecords, ResultMemberOrderAndEmptyId) {
  // The values follow the field order of SpeedyResult, so reordering its fields changes what this
  // sets.
  speedy::SpeedyResult r{"a<b", "127.0.0.1:1", 12, true, "", 1768665831000, "http://127.0.0.1/generate_204", 10};
  EXPECT_EQ(jsonread::DumpEscaped(speedy::ToJson(r)),
            R"({"id":"a\u003cb","server_addr":"127.0.0.1:1","delay":12,"success":true,"error_message":"",)"
            R"("test_time":1768665831000,"test_url":"http://127.0.0.1/generate_204","timeout":10})");
  r.id.clear();
  EXPECT_EQ(speedy::ToJson(r).begin().key(), "server_addr");
}

}  // namespace
