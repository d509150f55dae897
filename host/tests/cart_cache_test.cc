// The offline copies of cloud cartridges: keeping, checking, bounding and serving them.
#include "cart_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// Makes a fresh, uniquely named folder under the system temp directory with mkdtemp, and removes
// it and everything in it when the test ends; the error_code overload keeps that removal from
// throwing out of the destructor.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qv-cart-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The per-start key that cart_secret and serve_cart both take; one check below passes a different
// key to show that a secret made under this one is refused.
constexpr const char* kKey = "a start key of this test";

// Builds an in-memory zip from name and content pairs, so each test controls exactly what store is
// given.
std::string pkg(std::vector<package::File> files) { return package::write_zip(files); }

// A minimal valid package: an index page, a cartridge.json naming app/main.html as entry and
// icon.svg as icon, and both of those files; the text argument lets two copies differ in their
// index.
std::string small(const std::string& text = "<p>hi") {
  return pkg({{"index.html", text},
              {"cartridge.json", R"({"entry":"app/main.html","icon":"icon.svg"})"},
              {"app/main.html", "<p>main"},
              {"icon.svg", "<svg/>"}});
}

// Returns the value of the first header with exactly this name, or an empty string, so a missing
// header fails the comparison instead of throwing.
std::string header(const CartAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "";
}

// Forms the path serve_cart expects: for example ("c_abc1", 3, "app/main.html") gives
// /c_abc1/3/app/main.html, and an empty rest leaves a trailing slash.
std::string path_of(const std::string& id, int64_t n, const std::string& rest) {
  return "/" + id + "/" + std::to_string(n) + "/" + rest;
}

TEST(CartCache, KeepsAPackageUnpackedAndServesItWithTheSandboxHeaders) {
  TempDir dir;
  // The bound of 1 << 20 is far above these small packages, so nothing in this test is evicted for
  // size.
  CartCache cache(dir.path + "/cache", 1 << 20);
  CachedCart c = cache.store("c_abc1", 3, small(), 100);
  EXPECT_EQ(c.entry, "app/main.html");
  EXPECT_EQ(c.icon, "icon.svg");
  EXPECT_TRUE(fs::is_regular_file(dir.path + "/cache/c_abc1/3/app/main.html"));

  // The secret is derived from key, id and version together, so it opens this one copy and not
  // c_other below.
  std::string secret = cart_secret(kKey, "c_abc1", 3);
  CartAnswer a = serve_cart(cache, kKey, secret, path_of("c_abc1", 3, "app/main.html"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>main");
  EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  // The sandbox policy lets scripts, forms, modals, popups and downloads run, but it has no
  // allow-same-origin, so the page gets an opaque origin of its own.
  EXPECT_EQ(header(a, "Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-modals allow-popups allow-downloads");
  EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
  // An empty rest serves the package's index.html, not the entry page that cartridge.json names.
  EXPECT_EQ(serve_cart(cache, kKey, secret, path_of("c_abc1", 3, "")).body, "<p>hi");
  // The address carries the same secret as its host part, so a page loaded from it presents what
  // serve_cart checks.
  EXPECT_EQ(cart_address(kKey, "c_abc1", 3, "app/main.html"),
            "cart://" + secret + "/c_abc1/3/app/main.html");

  // A new start's key, or another cartridge's secret, opens nothing.
  EXPECT_EQ(serve_cart(cache, "another start", secret, path_of("c_abc1", 3, "index.html")).status,
            403);
  cache.store("c_other", 1, small("<p>other"), 100);
  EXPECT_EQ(serve_cart(cache, kKey, secret, path_of("c_other", 1, "index.html")).status, 403);

  // The copy outlives the object: a new start reads the same folder.
  CartCache again(dir.path + "/cache", 1 << 20);
  // find looks up by id alone and reports the version read back from the folder on disk.
  auto found = again.find("c_abc1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, 3);
}

TEST(CartCache, PathsThatClimbOutOrAreNotPlainAreNotServed) {
  TempDir dir;
  CartCache cache(dir.path + "/cache", 1 << 20);
  cache.store("c_abc1", 1, small(), 100);
  // The planted file is two levels above the copy's root, which is where every bad path below
  // tries to climb.
  std::ofstream(dir.path + "/cache/secret.txt") << "outside";
  std::string secret = cart_secret(kKey, "c_abc1", 1);
  // Covers raw and percent-escaped dot segments, escaped slashes, an escaped NUL, a cut-off escape
  // and an empty segment; each must give 404 and never the outside text.
  for (std::string bad : {"../../secret.txt", "%2e%2e/%2e%2e/secret.txt", "..%2f..%2fsecret.txt",
                          "app/%2e%2e/%2e%2e/%2e%2e/secret.txt", "%00", "a%2", "app//main.html"}) {
    CartAnswer a = serve_cart(cache, kKey, secret, path_of("c_abc1", 1, bad));
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(a.body.find("outside"), std::string::npos) << bad;
  }
  // Another version than the one kept, or a malformed id or version, opens nothing.
  EXPECT_EQ(serve_cart(cache, kKey, cart_secret(kKey, "c_abc1", 2), path_of("c_abc1", 2, "")).status,
            404);
  // A leading zero in the version and capitals in the id are not read as the kept copy.
  EXPECT_EQ(serve_cart(cache, kKey, secret, "/c_abc1/01/index.html").status, 404);
  EXPECT_EQ(serve_cart(cache, kKey, secret, "/C_ABC1/1/index.html").status, 404);
}

TEST(CartCache, ALinkOnDiskIsNeverFollowedAndItsCopyIsDropped) {
  TempDir dir;
  CartCache cache(dir.path + "/cache", 1 << 20);
  cache.store("c_abc1", 1, small(), 100);
  std::ofstream(dir.path + "/outside.txt") << "outside";
  std::string copy = dir.path + "/cache/c_abc1/1";
  fs::remove(copy + "/icon.svg");
  // Replaces a kept file with a link that points at a file outside the cache.
  fs::create_symlink(dir.path + "/outside.txt", copy + "/icon.svg");
  // A folder link too: serving must not pass through it either.
  fs::rename(copy + "/app", copy + "/real-app");
  fs::create_directory_symlink(copy + "/real-app", copy + "/app");

  std::string secret = cart_secret(kKey, "c_abc1", 1);
  EXPECT_EQ(serve_cart(cache, kKey, secret, path_of("c_abc1", 1, "icon.svg")).status, 404);
  EXPECT_EQ(serve_cart(cache, kKey, secret, path_of("c_abc1", 1, "app/main.html")).status, 404);
  // Meeting a link drops the whole copy, folder included, while the file the link pointed at
  // survives.
  EXPECT_FALSE(cache.find("c_abc1"));
  EXPECT_FALSE(fs::exists(dir.path + "/cache/c_abc1"));
  EXPECT_TRUE(fs::exists(dir.path + "/outside.txt"));
}

TEST(CartCache, ACopyThatBreaksThePackageRulesOnDiskIsDropped) {
  TempDir dir;
  CartCache cache(dir.path + "/cache", 1 << 20);
  cache.store("c_abc1", 1, small(), 100);
  // A second name that differs only by case breaks the package rules, so find refuses the copy
  // once it has been changed on disk.
  std::ofstream(dir.path + "/cache/c_abc1/1/Index.html") << "a second index";
  EXPECT_FALSE(cache.find("c_abc1"));

  // An index that names an entry page outside the copy is not believed.
  cache.store("c_abc2", 1, small(), 100);
  std::string index = dir.path + "/cache/index.json";
  std::ifstream in(index);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto at = text.find("app/main.html");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of app/main.html; the index now names an entry page that climbs out of the
  // copy.
  text.replace(at, 13, "../../../etc/passwd");
  std::ofstream(index) << text;
  // A fresh CartCache reads index.json again, so the altered entry is checked as it loads.
  CartCache reread(dir.path + "/cache", 1 << 20);
  EXPECT_FALSE(reread.find("c_abc2"));
}

TEST(CartCache, HostilePackagesAreRefusedAndLeaveNothing) {
  TempDir dir;
  CartCache cache(dir.path + "/cache", 1 << 20);
  // Each input throws package::Fault: a name that climbs up, two names equal but for case, bytes
  // that are not a zip, and an id with a path in it.
  EXPECT_THROW(cache.store("c_abc1", 1, pkg({{"index.html", "x"}, {"../up.html", "x"}}), 1),
               package::Fault);
  EXPECT_THROW(cache.store("c_abc1", 1, pkg({{"index.html", "x"}, {"Index.html", "x"}}), 1),
               package::Fault);
  EXPECT_THROW(cache.store("c_abc1", 1, "not a zip at all, but long enough to look", 1),
               package::Fault);
  EXPECT_THROW(cache.store("../c_x", 1, small(), 1), package::Fault);
  // None of these failures leaves a listed copy or a half-written folder behind.
  EXPECT_TRUE(cache.list().empty());
  EXPECT_FALSE(fs::exists(dir.path + "/cache/c_abc1/1"));
}

TEST(CartCache, ANewVersionReplacesTheOldAndTheBoundDropsTheLeastRecentlyOpened) {
  TempDir dir;
  std::string big(4000, 'x');
  // Each index is over 4000 bytes unpacked, so two copies fit under the 10000 bound and a third
  // does not.
  auto sized = [&](const std::string& tag) { return pkg({{"index.html", tag + big}}); };
  CartCache cache(dir.path + "/cache", 10000);
  cache.store("c_a", 1, sized("a"), 100);
  // Storing version 2 of c_a removes the folder of version 1, so one version per id is kept.
  cache.store("c_a", 2, sized("a2"), 110);
  EXPECT_FALSE(fs::exists(dir.path + "/cache/c_a/1"));
  EXPECT_TRUE(cache.has("c_a", 2));

  cache.store("c_b", 1, sized("b"), 120);
  cache.touch("c_a", 130);  // a was opened after b
  // Adding c overflows the bound; b was last opened at 120 and a at 130, so b is the one dropped.
  cache.store("c_c", 1, sized("c"), 140);
  EXPECT_TRUE(cache.has("c_a", 2));
  EXPECT_FALSE(cache.find("c_b"));
  EXPECT_FALSE(fs::exists(dir.path + "/cache/c_b"));
  EXPECT_TRUE(cache.has("c_c", 1));

  // A copy larger than the whole bound isn't kept at all.
  cache.store("c_d", 1, pkg({{"index.html", std::string(20000, 'y')}}), 150);
  EXPECT_FALSE(cache.has("c_d", 1));
}

TEST(CartCache, CopiesLeaveWhenTheirCartridgeDoesOrTheServiceChanges) {
  TempDir dir;
  CartCache cache(dir.path + "/cache", 1 << 20);
  // belong_to records which service the copies came from; the name is kept on disk with them.
  cache.belong_to("http://one.test");
  cache.store("c_a", 1, small(), 1);
  cache.store("c_b", 1, small(), 1);
  // keep_only removes every copy whose id is not listed and returns how many it removed: c_unknown
  // has no copy, so only c_a counts.
  EXPECT_EQ(cache.keep_only({"c_b", "c_unknown"}), 1u);
  EXPECT_FALSE(cache.has("c_a", 1));
  EXPECT_TRUE(cache.has("c_b", 1));

  // Naming the same service again leaves the copies in place.
  cache.belong_to("http://one.test");
  EXPECT_TRUE(cache.has("c_b", 1));
  // A different service empties the list and deletes the folders.
  cache.belong_to("http://two.test");
  EXPECT_TRUE(cache.list().empty());
  EXPECT_FALSE(fs::exists(dir.path + "/cache/c_b"));
  CartCache reread(dir.path + "/cache", 1 << 20);
  EXPECT_EQ(reread.service(), "http://two.test");
}

}  // namespace
}  // namespace qv
