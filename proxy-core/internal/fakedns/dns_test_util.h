/*
 * Turns names and question lists into raw query bytes, and takes reply bytes apart into plain
 * structs that tests can compare. The reader moves a single cursor from the header through
 * questions and answers, and gives nullopt at the first field that does not fit. Names are handled
 * without escapes in both directions, so these helpers suit names whose labels hold no dots.
 */
#pragma once
// Test-side DNS helpers, written apart from the codec: queries assembled byte by byte and a
// reader for uncompressed replies (it rejects compression pointers, which replies never carry).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fakedns::testutil {

using Bytes = std::vector<std::uint8_t>;

// Network byte order, high byte first: 0x0130 becomes 01 30. Bits above the low 16 are dropped.
inline void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// "a.b" or "a.b." -> length-prefixed labels and the root byte.
inline Bytes wireName(const std::string& name) {
  Bytes b;
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    // Without a final dot the last label runs to the end of the string, so "a.b" and "a.b." give
    // the same bytes.
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<std::uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

struct Q {
  std::string name;
  unsigned type;
};

// The question count comes from the list, the other three counts are zero, and every question has
// class 1 (IN).
inline Bytes query(unsigned id, unsigned flags, const std::vector<Q>& qs) {
  Bytes b;
  put16(b, id);
  put16(b, flags);
  put16(b, qs.size());
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  for (const auto& q : qs) {
    auto n = wireName(q.name);
    b.insert(b.end(), n.begin(), n.end());
    put16(b, q.type);
    put16(b, 1);
  }
  return b;
}

struct Answer {
  std::string name;
  unsigned type, cls;
  std::uint32_t ttl;
  Bytes rdata;
};

struct Reply {
  unsigned id, flags, rcode;
  std::vector<std::string> questions;
  std::vector<Answer> answers;
};

inline std::optional<Reply> readReply(const Bytes& b) {
  std::size_t p = 0;
  auto u16 = [&](unsigned& v) {
    if (p + 2 > b.size()) return false;
    v = (b[p] << 8) | b[p + 1];
    p += 2;
    return true;
  };
  // Appends a dot after each label, so names come out as "a.b." and the root, which has no labels,
  // as ".".
  auto name = [&](std::string& out) {
    out.clear();
    while (p < b.size()) {
      unsigned len = b[p++];
      if (len == 0) {
        if (out.empty()) out = ".";
        return true;
      }
      if (len > 63 || p + len > b.size()) return false;  // pointers rejected here
      out.append(b.begin() + p, b.begin() + p + len);
      out += '.';
      p += len;
    }
    return false;
  };
  Reply r{};
  unsigned qd, an, ns, ar;
  if (!u16(r.id) || !u16(r.flags) || !u16(qd) || !u16(an) || !u16(ns) || !u16(ar)) return {};
  r.rcode = r.flags & 0xF;
  for (unsigned i = 0; i < qd; ++i) {
    std::string n;
    unsigned t, c;
    if (!name(n) || !u16(t) || !u16(c)) return {};
    r.questions.push_back(n);
  }
  for (unsigned i = 0; i < an; ++i) {
    Answer a;
    unsigned hi, lo, len;
    if (!name(a.name) || !u16(a.type) || !u16(a.cls) || !u16(hi) || !u16(lo) || !u16(len) ||
        p + len > b.size()) {
      return {};
    }
    // The TTL is read as two 16-bit halves: 0x0000 and 0x0e10 give 3600.
    a.ttl = (hi << 16) | lo;
    a.rdata.assign(b.begin() + p, b.begin() + p + len);
    p += len;
    r.answers.push_back(a);
  }
  // The reply must end exactly after its last answer; leftover bytes or announced authority or
  // additional records fail the read.
  if (ns != 0 || ar != 0 || p != b.size()) return {};
  return r;
}

}  // namespace fakedns::testutil
