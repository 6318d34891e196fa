/*
 * Converts DNS messages between wire bytes and the Message structure. Parse walks the bytes with a
 * bounds-checked Reader and gives up at the first malformed part. For an answer, MakeReply starts
 * from the parsed query, MakeA, MakeAAAA and MakePTR build records, and Encode writes it all out
 * with names uncompressed. Names are held as dotted text with backslash escapes, which
 * Reader::name produces and NameToWire reverses.
 */
#include "internal/fakedns/dns_message.h"

namespace fakedns::dns {

namespace {

// A cursor over bytes it does not own, so they must outlive it. pos_ never passes the end. After a
// false return the output and position may be half updated, so the caller must stop.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> w) : w_(w) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > w_.size()) return false;
    v = w_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > w_.size()) return false;
    v = static_cast<std::uint16_t>((w_[pos_] << 8) | w_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = (std::uint32_t(hi) << 16) | lo;
    return true;
  }
  bool skip(std::size_t n) {
    // Compares with the bytes left rather than adding n to pos_, so a large n cannot wrap around;
    // this relies on pos_ never exceeding the size.
    if (n > w_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  bool name(std::string& out);

 private:
  std::span<const std::uint8_t> w_;
  std::size_t pos_ = 0;
};

void appendLabel(std::string& out, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t c = p[i];
    // A dot inside a label is escaped so that it is not taken for a separator. Bytes outside the
    // printable range become three decimal digits, so byte 7 is written as "\007".
    if (c == '.' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7e) {
      out += '\\';
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + (c / 10) % 10);
      out += static_cast<char>('0' + c % 10);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '.';
}

// Follows compression pointers. Every pointer must point before the start of the label
// sequence it is found in, and at most kMaxNameWire/2 pointers are followed, so loops end; the
// expanded name must fit in 255 bytes.
bool Reader::name(std::string& out) {
  out.clear();
  std::size_t p = pos_;
  std::size_t segmentStart = pos_;
  bool jumped = false;
  std::size_t wireLen = 1;  // the final root label
  int hops = 0;
  for (;;) {
    if (p >= w_.size()) return false;
    std::uint8_t len = w_[p];
    if ((len & 0xC0) == 0xC0) {
      if (p + 2 > w_.size()) return false;
      // The pointer is the low 14 bits of two bytes: C0 0C gives offset 12, the first byte after
      // the header.
      std::size_t target = (std::size_t(len & 0x3F) << 8) | w_[p + 1];
      if (target >= segmentStart || ++hops > static_cast<int>(kMaxNameWire / 2)) return false;
      // Only the first pointer sets the read position, since in the message the name ends right
      // after it, wherever the jumps lead.
      if (!jumped) pos_ = p + 2;
      jumped = true;
      p = segmentStart = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // extended label types are not accepted
    if (len == 0) {
      if (!jumped) pos_ = p + 1;
      if (out.empty()) out = ".";
      return true;
    }
    wireLen += std::size_t(len) + 1;
    // Both limits are checked before the label is copied, so nothing is read past the end of the
    // message.
    if (wireLen > kMaxNameWire || p + 1 + len > w_.size()) return false;
    appendLabel(out, &w_[p + 1], len);
    p += 1 + len;
  }
}

void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  put16(o, static_cast<std::uint16_t>(v >> 16));
  put16(o, static_cast<std::uint16_t>(v));
}

}  // namespace

// Accepts names with or without the final dot: "example.com" and "example.com." give the same
// bytes. An empty name or an empty label, as in "a..b", gives nullopt.
std::optional<std::vector<std::uint8_t>> NameToWire(std::string_view name) {
  std::vector<std::uint8_t> out;
  if (name == ".") {
    out.push_back(0);
    return out;
  }
  if (name.empty()) return std::nullopt;
  std::vector<std::uint8_t> label;
  auto flush = [&]() -> bool {
    if (label.empty() || label.size() > kMaxLabel) return false;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    label.clear();
    return true;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      if (!flush()) return std::nullopt;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= name.size()) return std::nullopt;
      char d = name[i + 1];
      if (d >= '0' && d <= '9') {
        if (i + 3 >= name.size()) return std::nullopt;
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
          char e = name[i + k];
          if (e < '0' || e > '9') return std::nullopt;
          v = v * 10 + (e - '0');
        }
        if (v > 255) return std::nullopt;
        label.push_back(static_cast<std::uint8_t>(v));
        // Skips the three digits; the loop's own step then passes the backslash. "\065" thus adds
        // the single byte 65.
        i += 3;
      } else {
        label.push_back(static_cast<std::uint8_t>(d));
        i += 1;
      }
      continue;
    }
    label.push_back(static_cast<std::uint8_t>(c));
  }
  // After a final dot the label is already empty, and flushing it would wrongly reject the name.
  if (!label.empty() && !flush()) return std::nullopt;
  out.push_back(0);
  if (out.size() > kMaxNameWire) return std::nullopt;
  return out;
}

std::optional<Message> Parse(std::span<const std::uint8_t> wire) {
  Reader r(wire);
  Message m;
  std::uint16_t flags, qd, an, ns, ar;
  if (!r.u16(m.header.id) || !r.u16(flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) ||
      !r.u16(ar)) {
    return std::nullopt;
  }
  Header& h = m.header;
  h.qr = flags & 0x8000;
  h.opcode = (flags >> 11) & 0x0F;
  h.aa = flags & 0x0400;
  h.tc = flags & 0x0200;
  h.rd = flags & 0x0100;
  h.ra = flags & 0x0080;
  h.z = flags & 0x0040;
  h.ad = flags & 0x0020;
  h.cd = flags & 0x0010;
  h.rcode = flags & 0x0F;
  // The count comes from the message, but each question needs bytes of its own, so a false count
  // ends in a failed read.
  for (int i = 0; i < qd; ++i) {
    Question q;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.qclass)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  // The other sections are not used, but a message is only accepted when they are well formed.
  std::string scratch;
  // The 16-bit counts are added as int, at most 3 * 65535 = 196605, so the sum cannot overflow.
  for (int i = 0; i < an + ns + ar; ++i) {
    std::uint16_t type, rclass, rdlen;
    std::uint32_t ttl;
    if (!r.name(scratch) || !r.u16(type) || !r.u16(rclass) || !r.u32(ttl) || !r.u16(rdlen) ||
        !r.skip(rdlen)) {
      return std::nullopt;
    }
  }
  return m;
}

std::optional<std::vector<std::uint8_t>> Encode(const Message& msg) {
  if (msg.questions.size() > 0xFFFF || msg.answers.size() > 0xFFFF) return std::nullopt;
  std::vector<std::uint8_t> o;
  o.reserve(64);
  const Header& h = msg.header;
  std::uint16_t flags = static_cast<std::uint16_t>(
      (h.qr ? 0x8000 : 0) | ((h.opcode & 0x0F) << 11) | (h.aa ? 0x0400 : 0) |
      (h.tc ? 0x0200 : 0) | (h.rd ? 0x0100 : 0) | (h.ra ? 0x0080 : 0) | (h.z ? 0x0040 : 0) |
      (h.ad ? 0x0020 : 0) | (h.cd ? 0x0010 : 0) | (h.rcode & 0x0F));
  put16(o, h.id);
  put16(o, flags);
  put16(o, static_cast<std::uint16_t>(msg.questions.size()));
  put16(o, static_cast<std::uint16_t>(msg.answers.size()));
  // The authority and additional counts are always zero, since Encode writes only questions and
  // answers.
  put16(o, 0);
  put16(o, 0);
  for (const auto& q : msg.questions) {
    auto n = NameToWire(q.name);
    // One name that cannot be encoded fails the whole message, so no partial output is returned.
    if (!n) return std::nullopt;
    o.insert(o.end(), n->begin(), n->end());
    put16(o, q.type);
    put16(o, q.qclass);
  }
  for (const auto& a : msg.answers) {
    auto n = NameToWire(a.name);
    if (!n || a.rdata.size() > 0xFFFF) return std::nullopt;
    o.insert(o.end(), n->begin(), n->end());
    put16(o, a.type);
    put16(o, a.rclass);
    put32(o, a.ttl);
    put16(o, static_cast<std::uint16_t>(a.rdata.size()));
    o.insert(o.end(), a.rdata.begin(), a.rdata.end());
  }
  return o;
}

// Copies the id and first question and presets success; the caller adds answers or changes rcode.
// RD and CD are copied only for opcode 0, a standard query.
Message MakeReply(const Message& query) {
  Message r;
  r.header.id = query.header.id;
  r.header.qr = true;
  r.header.opcode = query.header.opcode;
  if (query.header.opcode == 0) {
    r.header.rd = query.header.rd;
    r.header.cd = query.header.cd;
  }
  r.header.aa = true;
  r.header.ra = true;
  r.header.rcode = kRcodeSuccess;
  if (!query.questions.empty()) r.questions.push_back(query.questions.front());
  return r;
}

// The bytes are copied without a length check, so the caller must pass exactly 4, and 16 for
// MakeAAAA.
Record MakeA(const std::string& owner, std::uint32_t ttl, std::span<const std::uint8_t> ip4) {
  return Record{owner, kTypeA, kClassIN, ttl, {ip4.begin(), ip4.end()}};
}

Record MakeAAAA(const std::string& owner, std::uint32_t ttl, std::span<const std::uint8_t> ip6) {
  return Record{owner, kTypeAAAA, kClassIN, ttl, {ip6.begin(), ip6.end()}};
}

std::optional<Record> MakePTR(const std::string& owner, std::uint32_t ttl,
                              const std::string& target) {
  // The target is encoded here because the record data holds it in wire form; a target that is not
  // a valid name gives nullopt.
  auto n = NameToWire(target);
  if (!n) return std::nullopt;
  return Record{owner, kTypePTR, kClassIN, ttl, std::move(*n)};
}

std::string TypeName(std::uint16_t type) {
  switch (type) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 41: return "OPT";
    case 65: return "HTTPS";
    case 255: return "ANY";
    // Other types keep their number, so 99 becomes "TYPE99".
    default: return "TYPE" + std::to_string(type);
  }
}

}  // namespace fakedns::dns
