/*
 * Parses a reply envelope and finds its data node again in the raw tree.
 */
#include "vpn_manager/control_records.h"

namespace vpn_manager {

common::Result<TavroApiResponse> read_envelope(const records::Node& body) {
  return records::read<TavroApiResponse>(body);
}

const records::Node* envelope_data(const records::Node& body) {
  const records::Node* data = nullptr;
  if (body.kind == records::Node::Kind::kObject) {
    data = body.find("data");
  } else if (body.kind == records::Node::Kind::kArray && body.items.size() == 3) {
    // Arrays carry the fields in order: in [true, null, [true]] the data is item 2.
    data = &body.items[2];
  }
  return data != nullptr && data->kind != records::Node::Kind::kNull ? data : nullptr;
}

}  // namespace vpn_manager
