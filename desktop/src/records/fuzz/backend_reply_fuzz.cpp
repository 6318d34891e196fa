// Everything the back end or the resolver sends passes through these parsers: Base64, UTF-8,
// the sealed-text opening, the JSON document tree and the typed record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "common/utf8.h"
#include "records/account_records.h"
#include "records/commerce_records.h"
#include "records/reader.h"
#include "seal/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)common::base64::decode(text);
  (void)common::utf8::validate(text);
  (void)common::utf8::decode_lossy(text);
  (void)seal::decrypt(seal::Key{}, text, seal::Texts::kEnglish);
  for (auto mode : {records::Duplicates::kKept, records::Duplicates::kLastWins}) {
    auto node = records::parse(text, mode);
    if (!node) continue;
    (void)records::read<records::UserBasicInfoResponse>(*node);
    (void)records::read<records::LoginResponse>(*node);
    (void)records::read<std::vector<records::NodeInfoResponse>>(*node);
    (void)records::read<records::AppConfigResponse>(*node);
    (void)records::read<records::ValidateCouponResponse>(*node);
    (void)records::read<nlohmann::json>(*node);
  }
  return 0;
}
