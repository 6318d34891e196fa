/*
 * Answers request paths from a sorted, compressed file table and works out content types. Load
 * goes through Resolve, which tries several spellings of the path by binary search, then unpacks
 * the stream the entry points to into a new string. ContentType stands apart from that path: it
 * looks at the file name first and at the leading bytes only when the extension is missing or
 * unknown.
 */
#include "bundle.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace assets {
namespace {

const Entry* Find(const Bundle& bundle, std::string_view path) {
  // Relies on entries being sorted by path in string_view order; in an unsorted table existing
  // paths could be missed.
  auto it = std::lower_bound(bundle.entries.begin(), bundle.entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first path not less than the wanted one, so equality still has to be
  // checked.
  if (it == bundle.entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kByExtension{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
}};

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the length of s, so a head shorter than the prefix simply does not match.
  return s.substr(0, prefix.size()) == prefix;
}

bool LooksLikeText(std::string_view head) {
  for (unsigned char c : head) {
    if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')) return false;
  }
  return true;
}

}  // namespace

const Entry* Resolve(const Bundle& bundle, std::string_view request_path) {
  if (request_path.empty()) return Find(bundle, "/index.html");
  if (const Entry* e = Find(bundle, request_path)) return e;
  std::string candidate(request_path);
  candidate += ".html";
  if (const Entry* e = Find(bundle, candidate)) return e;
  // Starts again from the request path, because candidate already carries ".html".
  candidate.assign(request_path);
  candidate += "/index.html";
  if (const Entry* e = Find(bundle, candidate)) return e;
  return Find(bundle, "/index.html");
}

std::optional<Asset> Load(const Bundle& bundle, std::string_view request_path) {
  const Entry* e = Resolve(bundle, request_path);
  if (e == nullptr || e->stream >= bundle.streams.size()) return std::nullopt;
  const Stream& s = bundle.streams[e->stream];
  // The path is the key that matched, not the request: "/about" may come back as "/about.html".
  Asset asset{e->path, e->content_type, std::string(s.plain_size, '\0')};
  std::size_t out_size = s.plain_size;
  // Zero bytes are not a valid brotli stream, so an entry with both sizes zero is served as empty
  // without the decoder.
  if (s.plain_size != 0 || s.size != 0) {
    auto* out = reinterpret_cast<std::uint8_t*>(asset.bytes.data());
    // out_size goes in as the buffer's capacity and comes back as the bytes written, so output
    // shorter than plain_size is refused too.
    if (BrotliDecoderDecompress(s.size, s.data, &out_size, out) != BROTLI_DECODER_RESULT_SUCCESS ||
        out_size != s.plain_size) {
      return std::nullopt;
    }
  }
  return asset;
}

std::string_view ContentType(std::string_view name, std::string_view head) {
  auto slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Searched after the last slash only, so the dot in "v1.2/readme" does not count as the start of
  // an extension.
  auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos && dot + 1 < base.size()) {
    std::string ext = Lower(base.substr(dot + 1));
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return type;
    }
  }
  if (StartsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(head, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(head, "GIF87a") || StartsWith(head, "GIF89a")) return "image/gif";
  // The explicit length is needed because a plain literal would end at its first NUL.
  if (StartsWith(head, std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (StartsWith(head, std::string_view("\0asm", 4))) return "application/wasm";
  std::string start = Lower(head.substr(0, 64));
  auto first = start.find_first_not_of(" \t\r\n");
  std::string_view trimmed = first == std::string::npos ? "" : std::string_view(start).substr(first);
  if (StartsWith(trimmed, "<!doctype html") || StartsWith(trimmed, "<html")) return "text/html";
  // Bytes from 0x80 up count as text, and so does an empty head.
  if (LooksLikeText(head)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace assets
