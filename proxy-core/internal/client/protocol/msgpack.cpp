#include "internal/client/protocol/msgpack.h"

#include "pkg/strfmt/sprintf.h"

namespace protocol {

namespace {

void appendBE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads MessagePack from a byte span; every read is checked against the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> d) : d_(d) {}

  bool Byte(std::uint8_t& b) {
    if (pos_ >= d_.size()) return false;
    b = d_[pos_++];
    return true;
  }
  bool Uint(int bytes, std::uint64_t& v) {
    if (d_.size() - pos_ < static_cast<std::size_t>(bytes)) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | d_[pos_++];
    return true;
  }
  bool Skip(std::uint64_t n) {
    if (d_.size() - pos_ < n) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  bool Take(std::uint64_t n, std::string& s) {
    if (d_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(d_.data() + pos_), static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

errs::Error truncated() { return errs::New("msgpack: unexpected end of data"); }
errs::Error invalidByte(std::uint8_t b) { return errs::New(strfmt::Sprintf("msgpack: invalid type byte 0x%02x", b)); }

// What one value is: how many payload bytes follow its head, and how many further values it
// contains (array elements, map keys and values).
struct Head {
  std::uint64_t payload = 0;
  std::uint64_t children = 0;
};

bool readHead(Reader& r, std::uint8_t b, Head& h, bool& ok) {
  ok = true;
  std::uint64_t n = 0;
  h = {};
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return true;  // fixint, nil, bool
  if ((b & 0xe0) == 0xa0) { h.payload = b & 0x1f; return true; }                    // fixstr
  if ((b & 0xf0) == 0x90) { h.children = b & 0x0f; return true; }                   // fixarray
  if ((b & 0xf0) == 0x80) { h.children = 2u * (b & 0x0f); return true; }            // fixmap
  switch (b) {
    case 0xcc: case 0xd0: h.payload = 1; return true;
    case 0xcd: case 0xd1: h.payload = 2; return true;
    case 0xce: case 0xd2: case 0xca: h.payload = 4; return true;
    case 0xcf: case 0xd3: case 0xcb: h.payload = 8; return true;
    case 0xd4: h.payload = 2; return true;   // fixext 1 (type + data)
    case 0xd5: h.payload = 3; return true;
    case 0xd6: h.payload = 5; return true;
    case 0xd7: h.payload = 9; return true;
    case 0xd8: h.payload = 17; return true;
    case 0xc4: case 0xd9: ok = r.Uint(1, n); h.payload = n; return true;  // bin8, str8
    case 0xc5: case 0xda: ok = r.Uint(2, n); h.payload = n; return true;
    case 0xc6: case 0xdb: ok = r.Uint(4, n); h.payload = n; return true;
    case 0xc7: ok = r.Uint(1, n); h.payload = n + 1; return true;  // ext8: length, type, data
    case 0xc8: ok = r.Uint(2, n); h.payload = n + 1; return true;
    case 0xc9: ok = r.Uint(4, n); h.payload = n + 1; return true;
    case 0xdc: ok = r.Uint(2, n); h.children = n; return true;
    case 0xdd: ok = r.Uint(4, n); h.children = n; return true;
    case 0xde: ok = r.Uint(2, n); h.children = 2 * n; return true;
    case 0xdf: ok = r.Uint(4, n); h.children = 2 * n; return true;
  }
  return false;  // 0xc1, never used
}

// Skips one whole value whose head byte b is already read, however deeply nested, with a
// counter instead of recursion. Every step consumes at least one byte, so the work is bounded
// by the input length.
errs::Error skipFrom(Reader& r, std::uint8_t b) {
  std::uint64_t pending = 0;  // at most 2^33 per head and 2^20 heads: no overflow
  for (;;) {
    Head h;
    bool ok;
    if (!readHead(r, b, h, ok)) return invalidByte(b);
    if (!ok || !r.Skip(h.payload)) return truncated();
    pending += h.children;
    if (pending == 0) return {};
    --pending;
    if (!r.Byte(b)) return truncated();
  }
}

errs::Error skipValue(Reader& r) {
  std::uint8_t b;
  if (!r.Byte(b)) return truncated();
  return skipFrom(r, b);
}

// A string (any of the str forms) or nil; isString is false for any other value, which is left
// unread.
errs::Error readString(Reader& r, std::uint8_t b, std::string& s, bool& isString) {
  std::uint64_t n = 0;
  isString = true;
  if ((b & 0xe0) == 0xa0) {
    n = b & 0x1f;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    if (!r.Uint(b == 0xd9 ? 1 : b == 0xda ? 2 : 4, n)) return truncated();
  } else if (b == 0xc0) {
    s.clear();
    return {};
  } else {
    isString = false;
    return {};
  }
  if (!r.Take(n, s)) return truncated();
  return {};
}

}  // namespace

void AppendString(std::vector<std::uint8_t>& out, std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n < 256) {
    out.push_back(0xd9);
    appendBE(out, n, 1);
  } else if (n <= 65535) {
    out.push_back(0xda);
    appendBE(out, n, 2);
  } else {
    out.push_back(0xdb);
    appendBE(out, n, 4);
  }
  out.insert(out.end(), s.begin(), s.end());
}

std::vector<std::uint8_t> EncodeHandshake(std::string_view token, std::string_view randomKey) {
  std::vector<std::uint8_t> out;
  out.reserve(token.size() + randomKey.size() + 24);
  out.push_back(0x82);
  AppendString(out, "token");
  AppendString(out, token);
  AppendString(out, "random_key");
  AppendString(out, randomKey);
  return out;
}

std::vector<std::uint8_t> EncodeTarget(const Target& t) {
  std::vector<std::uint8_t> out;
  out.reserve(t.address.size() + 48);
  out.push_back(0x84);
  AppendString(out, "address");
  AppendString(out, t.address);
  AppendString(out, "port");
  out.push_back(0xcd);
  appendBE(out, t.port, 2);
  AppendString(out, "command");
  out.push_back(0xcc);
  out.push_back(t.command);
  AppendString(out, "protocol_type");
  out.push_back(0xcc);
  out.push_back(t.protocolType);
  return out;
}

errs::Error DecodeVerdict(std::span<const std::uint8_t> data, Verdict& out) {
  out = {};
  Reader r(data);
  std::uint8_t b;
  if (!r.Byte(b)) return truncated();
  std::uint64_t entries = 0;
  if ((b & 0xf0) == 0x80) {
    entries = b & 0x0f;
  } else if (b == 0xde || b == 0xdf) {
    if (!r.Uint(b == 0xde ? 2 : 4, entries)) return truncated();
  } else {
    return errs::New(strfmt::Sprintf("msgpack: verdict is not a map (type byte 0x%02x)", b));
  }
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (!r.Byte(b)) return truncated();
    std::string key;
    bool isString;
    if (auto err = readString(r, b, key, isString)) return err;
    if (!isString) {
      // A key of another kind names no member: skip it and its value.
      if (auto err = skipFrom(r, b)) return err;
      if (auto err = skipValue(r)) return err;
      continue;
    }
    if (key == "success") {
      if (!r.Byte(b)) return truncated();
      if (b == 0xc2 || b == 0xc0) {
        out.success = false;
      } else if (b == 0xc3) {
        out.success = true;
      } else {
        return errs::New(strfmt::Sprintf("msgpack: success is not a boolean (type byte 0x%02x)", b));
      }
    } else if (key == "message") {
      if (!r.Byte(b)) return truncated();
      if (auto err = readString(r, b, out.message, isString)) return err;
      if (!isString) {
        return errs::New(strfmt::Sprintf("msgpack: message is not a string (type byte 0x%02x)", b));
      }
    } else if (auto err = skipValue(r)) {
      return err;
    }
  }
  return {};
}

}  // namespace protocol
