#pragma once
// An embedded, read-only file tree: request path -> one brotli stream, decompressed when served.
// The tables are generated at build time by embed_assets (see EmbedAssets.cmake).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct Stream {
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t plain_size;
};

struct Entry {
  std::string_view path;          // "/index.html", always with a leading slash
  std::uint32_t stream;           // index into Bundle::streams; identical files share one stream
  std::string_view content_type;  // decided at build time from the name and the content
};

struct Bundle {
  std::span<const Entry> entries;  // sorted by path
  std::span<const Stream> streams;
};

struct Asset {
  std::string_view path;  // the key that answered the request
  std::string_view content_type;
  std::string bytes;
};

// The entry that answers a request path: the path itself ("" means "/index.html"), then the path
// plus ".html", then the path plus "/index.html", then "/index.html". Nullptr only when the bundle
// has no "/index.html" either.
const Entry* Resolve(const Bundle& bundle, std::string_view request_path);

// Resolve and decompress. Nullopt when nothing answers or the stream is corrupt.
std::optional<Asset> Load(const Bundle& bundle, std::string_view request_path);

// The content type of a file from its name, and from its first bytes when the name says nothing.
std::string_view ContentType(std::string_view name, std::string_view head);

}  // namespace assets
