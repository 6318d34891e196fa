// Any bytes as a DNS query: parsing must neither crash nor read out of bounds, and whatever
// parses must yield a reply that encodes and parses back with the same first question.
#include <cstdint>
#include <cstdlib>

#include "internal/fakedns/dns_message.h"

using namespace fakedns::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto query = Parse(std::span<const std::uint8_t>(data, size));
  if (!query) return 0;
  Message reply = MakeReply(*query);
  if (!query->questions.empty()) {
    const std::string& name = query->questions.front().name;
    reply.answers.push_back(MakeA(name, 3600, std::vector<std::uint8_t>{198, 18, 0, 1}));
    if (auto ptr = MakePTR(name, 60, name)) reply.answers.push_back(*ptr);
  }
  auto wire = Encode(reply);
  if (!wire) std::abort();  // names that parsed must encode
  auto back = Parse(*wire);
  if (!back || back->questions.size() != reply.questions.size() ||
      back->header.id != query->header.id || !back->header.qr) {
    std::abort();
  }
  if (!back->questions.empty() && back->questions[0].name != reply.questions[0].name) std::abort();
  return 0;
}
