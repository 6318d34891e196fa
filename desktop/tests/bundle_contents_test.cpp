// An embedded bundle holds exactly the files of its folder, byte for byte, and its style sheets
// name nothing outside the page's own origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bundle.h"

namespace assets {
const Bundle& ORV_BUNDLE_SYMBOL();
}

namespace {

using namespace assets;

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(BundleContents, EveryFileDecompressesToItsBytes) {
  const fs::path root = ORV_BUNDLE_DIR;
  const Bundle& bundle = assets::ORV_BUNDLE_SYMBOL();
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(root)) {
    if (!f.is_regular_file()) continue;
    std::string key = "/" + fs::relative(f.path(), root).generic_string();
    on_disk.insert(key);
    SCOPED_TRACE(key);
    auto asset = Load(bundle, key);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->path, key);
    EXPECT_TRUE(asset->bytes == ReadFile(f.path()));
  }
  std::set<std::string> embedded;
  for (const auto& e : bundle.entries) embedded.emplace(e.path);
  EXPECT_EQ(embedded, on_disk);
}

// The page loads nothing from the network: no style sheet refers to a remote address (the icon
// font comes from its embedded data: copy only).
TEST(BundleContents, StyleSheetsReferNoRemoteAddress) {
  const Bundle& bundle = assets::ORV_BUNDLE_SYMBOL();
  for (const auto& e : bundle.entries) {
    const std::string path(e.path);
    if (path.size() < 4 || path.substr(path.size() - 4) != ".css") continue;
    auto asset = Load(bundle, path);
    ASSERT_TRUE(asset.has_value()) << path;
    std::string css = asset->bytes;
    css.erase(std::remove_if(css.begin(), css.end(), [](char c) { return c == ' ' || c == '"' || c == '\''; }),
              css.end());
    for (const char* remote : {"url(//", "url(http:", "url(https:"}) {
      EXPECT_EQ(css.find(remote), std::string::npos) << path << " names " << remote;
    }
  }
}

}  // namespace
