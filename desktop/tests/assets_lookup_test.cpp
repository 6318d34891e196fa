// The embedded fixture bundle: which entry answers a request path, and with which content type.
#include <gtest/gtest.h>

#include "bundle.h"

namespace assets {
const Bundle& Fixture();
}

namespace {

using namespace assets;

// Each row pins one step of the search: the path as it stands, then with ".html" added, then with
// "/index.html" added, and last the entry page. "/nested/" is tried as "/nested/", "/nested/.html"
// and "/nested//index.html"; none is a key, so "/index.html" answers.
TEST(AssetLookup, RequestPathsResolveInOrder) {
  struct Case {
    const char* request;
    const char* served;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about.html", "/about.html"},
      {"/about", "/about.html"},             // path + ".html"
      {"/nested", "/nested/index.html"},     // path + "/index.html"
      {"/nested/", "/index.html"},           // "/nested//index.html" is no key
      {"/logo.png", "/logo.png"},
      {"/assets/logo-5b2e.png", "/assets/logo-5b2e.png"},
      {"/home/profile", "/index.html"},      // a deep link of the page's router
      {"/missing.js", "/index.html"},
      {"/ABOUT", "/index.html"},             // exact match only
      {"about.html", "/index.html"},         // keys start with a slash
      {"/assets", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Entry* e = Resolve(Fixture(), c.request);
    // The check must stop the test, because the next line reads through e.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->path, c.served);
  }
}

TEST(AssetLookup, ContentTypesFollowNamesThenContent) {
  struct Case {
    const char* request;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app-3f9a1c.js", "text/javascript"},
      {"/assets/app-77d0e2.css", "text/css"},
      {"/logo.png", "image/png"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/NOTES", "text/plain"},                 // no extension: text by content
      {"/blob", "application/octet-stream"},    // no extension: binary by content
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = Load(Fixture(), c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->content_type, c.type);
  }
}

// The name decides first and its extension is compared without case, so "/x.JS" is a script even
// with no bytes. The dot in "/dir.v2/file" belongs to a folder and gives no extension, which
// leaves the type to the content.
TEST(AssetLookup, ContentTypeOfUnnamedImagesComesFromTheirBytes) {
  EXPECT_EQ(ContentType("/x", "\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(ContentType("/x", "\xff\xd8\xff\xe0"), "image/jpeg");
  EXPECT_EQ(ContentType("/x", "GIF89a..."), "image/gif");
  EXPECT_EQ(ContentType("/x", "  <!DOCTYPE html><p>"), "text/html");
  EXPECT_EQ(ContentType("/x.JS", ""), "text/javascript");
  EXPECT_EQ(ContentType("/dir.v2/file", "plain"), "text/plain");
}

TEST(AssetLookup, IdenticalFilesShareOneStream) {
  const Entry* a = Resolve(Fixture(), "/logo.png");
  const Entry* b = Resolve(Fixture(), "/assets/logo-5b2e.png");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stream, b->stream);
  EXPECT_EQ(Load(Fixture(), "/logo.png")->bytes, Load(Fixture(), "/assets/logo-5b2e.png")->bytes);
}

// The path matches its entry exactly, so the empty result can come only from the stream's bytes.
// Load reports them as no asset instead of handing on partial content.
TEST(AssetLookup, CorruptStreamIsNotServed) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  const Stream streams[] = {{garbage, sizeof garbage, 100}};
  const Entry entries[] = {{"/index.html", 0, "text/html"}};
  EXPECT_FALSE(Load(Bundle{entries, streams}, "/index.html").has_value());
}

// The fallback needs "/index.html" to exist. An empty bundle has none, so Resolve gives null and a
// caller has to check the pointer before use.
TEST(AssetLookup, BundleWithoutEntryPageAnswersNothingUnknown) {
  const Entry* e = Resolve(Bundle{}, "/anything");
  EXPECT_EQ(e, nullptr);
}

}  // namespace
