/*
 * Tests serve and find_entry over EmbeddedTable tables of packed web files: fixture_content, built
 * from the fixture folder, and the built-in web_content. serve decodes a request path, resolves it
 * to an entry by fallback rules and returns either Served, with path, content type and body, or
 * NotFound. The checks compare served bytes with the fixture files on disk, confirm that identical
 * files share one blob, and confirm that env.js carries the build address while other files come
 * back unchanged.
 */
#include "content.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace qv {
extern const EmbeddedTable fixture_content;
}

namespace {

using namespace qv;

// Reads a fixture file in binary from the folder that QV_FIXTURE_WEB names, so the bytes can be
// compared exactly with the served body.
std::string read_fixture(const std::string& rel) {
  std::ifstream in(std::string(QV_FIXTURE_WEB) + rel, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reduces a request to the path it resolved to, or to "<not found>", so each table row compares
// one string.
std::string served_path(std::string_view request) {
  auto r = serve(fixture_content, request);
  auto* s = std::get_if<Served>(&r);
  return s ? s->path : "<not found>";
}

TEST(Serving, ResolvesByTheFallbackRules) {
  // A bare name is served as name.html or as name/index.html, and an escaped slash is decoded
  // first; a wrong case, a slash after a file, or a doubled slash finds nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/page", "/page.html"},
      {"/sub/", "/sub/index.html"},
      {"/sub", "/sub/index.html"},
      {"/sub/index.html", "/sub/index.html"},
      {"/a/same.js", "/a/same.js"},
      {"/sub%2Findex.html", "/sub/index.html"},  // an escaped slash names the same file
      {"/missing", "<not found>"},
      {"/missing/", "<not found>"},
      {"/index.htm", "<not found>"},
      {"/INDEX.HTML", "<not found>"},
      {"/sub/index.html/", "<not found>"},
      {"//index.html", "<not found>"},
  };
  for (const auto& [request, expected] : cases) {
    EXPECT_EQ(served_path(request), expected) << "request " << request;
  }
}

TEST(Serving, HostilePathsAreSimplyNotFound) {
  // Dot segments raw or escaped, NUL bytes, broken escapes, backslashes, a missing leading slash,
  // dot files and very long paths all come back as NotFound rather than as an error.
  const std::string cases[] = {
      "/../index.html",
      "/sub/../index.html",
      "/%2e%2e/index.html",
      "/sub/%2E%2E/index.html",
      "/./index.html",
      "/index.html%00",
      std::string("/index.html\0.js", 15),
      "/index.html%0",
      "/index.html%zz",
      "\\index.html",
      "/sub\\index.html",
      "index.html",
      "/.secret/key.txt",  // dot files are never packed
      "/" + std::string(100000, 'a'),
      "/sub/" + std::string(5000, '/') + "index.html",
  };
  for (const auto& request : cases) {
    EXPECT_TRUE(std::holds_alternative<NotFound>(serve(fixture_content, request)))
        << "request " << request.substr(0, 40);
  }
}

// A .txt file gets application/octet-stream rather than a text type.
TEST(Serving, ContentTypesFollowTheExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/img.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/notes.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    auto r = serve(fixture_content, path);
    ASSERT_TRUE(std::holds_alternative<Served>(r)) << path;
    EXPECT_EQ(std::get<Served>(r).content_type, type) << path;
  }
}

TEST(Serving, BytesComeBackExactlyAsPacked) {
  for (std::string_view path :
       {"/index.html", "/icon.png", "/a/same.js", "/b/same.js", "/sub/index.html"}) {
    auto r = serve(fixture_content, path);
    ASSERT_TRUE(std::holds_alternative<Served>(r)) << path;
    EXPECT_EQ(std::get<Served>(r).body, read_fixture(std::string(path))) << path;
  }
}

TEST(Packer, IdenticalFilesShareOneBlob) {
  const EmbeddedEntry* a = find_entry(fixture_content, "/a/same.js");
  const EmbeddedEntry* b = find_entry(fixture_content, "/b/same.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->blob, b->blob);
  // Exactly one blob is shared, by the two same.js files, so the table holds one blob fewer than
  // it has entries.
  EXPECT_EQ(fixture_content.blob_count, fixture_content.entry_count - 1);
}

TEST(Packer, EnvModuleCarriesTheBuildAddressAndNothingElseIsRewritten) {
  auto r = serve(fixture_content, "/env.js");
  ASSERT_TRUE(std::holds_alternative<Served>(r));
  EXPECT_EQ(std::get<Served>(r).body, "export const BUILD_API = \"http://example.test:9\";\n");
  EXPECT_EQ(std::get<Served>(serve(fixture_content, "/app.js")).body, read_fixture("/app.js"));
}

TEST(Lookup, FindsEveryKeyAndNothingNearIt) {
  for (std::size_t i = 0; i < fixture_content.entry_count; ++i) {
    std::string path(fixture_content.entries[i].path);
    EXPECT_EQ(find_entry(fixture_content, path), &fixture_content.entries[i]);
    std::string near = path;
    // The last character becomes x, or y when it already is x, so near always differs from path by
    // one character.
    near.back() = near.back() == 'x' ? 'y' : 'x';
    EXPECT_EQ(find_entry(fixture_content, near), nullptr) << near;
    EXPECT_EQ(find_entry(fixture_content, path + "/"), nullptr);
  }
}

TEST(Lookup, BuiltInContentIsWholeAndTyped) {
  ASSERT_GT(web_content.entry_count, 0u);
  EXPECT_NE(find_entry(web_content, "/index.html"), nullptr);
  std::set<std::uint32_t> quorv_blobs;
  for (std::size_t i = 0; i < web_content.entry_count; ++i) {
    const auto& e = web_content.entries[i];
    // Every built-in entry must inflate without throwing, so no packed blob is corrupt.
    EXPECT_NO_THROW(inflate(web_content, e)) << e.path;
    if (e.path.starts_with("/cartridges/") && e.path.ends_with("/quorv.js"))
      quorv_blobs.insert(e.blob);
  }
  // Every cartridge folder serves the same SDK bytes from one stored copy.
  EXPECT_LE(quorv_blobs.size(), 1u);
  auto env = serve(web_content, "/env.js");
  ASSERT_TRUE(std::holds_alternative<Served>(env));
  // String-literal joining puts the build API and agent entry, given as test macros, into the
  // expected env.js text.
  EXPECT_EQ(std::get<Served>(env).body, "export const BUILD_API = \"" QV_TEST_BUILD_API
                                        "\";\nexport const AGENT_ENTRY = \"" QV_TEST_AGENT_ENTRY
                                        "\";\n");
}

}  // namespace
