/*
 * Tests the update feed. The checks cover filling the endpoint template from a FeedTarget,
 * choosing a platform entry, reading a release document, checking the signed comment against the
 * chosen entry and comparing versions. The two targets differ only in bundle type, which decides
 * the platform keys tried and what the signature must claim. parse_release throws UpdateError with
 * a reason, and read_release returns an empty result for documents without a usable entry.
 * error_of and the problem lambda turn throws into messages so the cases read as tables.
 */
#include "release.h"

#include <gtest/gtest.h>

namespace {

using namespace qv;

// The fields fill {{target}}, {{arch}}, {{current_version}} and {{bundle_type}} in that order, as
// the first endpoint test shows.
const FeedTarget kPlain{"linux", "x86_64", "0.1.0", ""};
const FeedTarget kDeb{"linux", "x86_64", "0.1.0", "deb"};

// Returns the UpdateError message, or "<no error>" when parsing succeeds, and uses the plain
// target by default.
std::string error_of(std::string_view body, const FeedTarget& t = kPlain) {
  try {
    parse_release(body, t);
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Feed, EndpointTemplateIsFilledPlainOrEncoded) {
  EXPECT_EQ(endpoint_url("https://api.test/updates/{{target}}/{{arch}}/{{current_version}}", kDeb),
            "https://api.test/updates/linux/x86_64/0.1.0");
  // Percent-encoded braces (%7B%7B, %7D%7D) are matched too, so a template that passed through URL
  // encoding still fills; here they produce "linux-x86_64" in the path.
  EXPECT_EQ(
      endpoint_url("https://api.test/u/"
                   "%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D?v={{current_version}}&b={{bundle_type}}",
                   kDeb),
      "https://api.test/u/linux-x86_64?v=0.1.0&b=deb");
  // A deb target tries only its own key, and appimage tries its own key and then the plain one.
  // With no bundle type only the plain key is tried.
  EXPECT_EQ(platform_keys(kDeb), (std::vector<std::string>{"linux-x86_64-deb"}));
  EXPECT_EQ(platform_keys({"linux", "x86_64", "0.1.0", "appimage"}),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys(kPlain), (std::vector<std::string>{"linux-x86_64"}));
}

TEST(Feed, ReadsTheEntryForThisPlatformBestFirst) {
  const char* doc = R"({"version":"0.2.0","notes":"Faster","pub_date":"2026-01-02T03:04:05Z",
    "platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"c2ln"},
                 "linux-x86_64-deb":{"url":"https://x/deb","signature":"ZGVi"},
                 "windows-x86_64":{"url":"https://x/win","signature":"d2lu"}}})";
  // The plain target picks "linux-x86_64" even though a deb entry exists, since its key list holds
  // only the plain key; the windows entry is never looked at.
  Release plain = parse_release(doc, kPlain);
  EXPECT_EQ(plain.url, "https://x/plain");
  EXPECT_EQ(plain.signature, "c2ln");
  EXPECT_EQ(plain.notes, "Faster");
  EXPECT_EQ(plain.pub_date, "2026-01-02T03:04:05Z");
  // raw keeps the whole parsed document, all three platform entries included.
  EXPECT_EQ(plain.raw["platforms"].size(), 3u);
  EXPECT_EQ(plain.platform, "linux-x86_64");
  Release deb = parse_release(doc, kDeb);
  EXPECT_EQ(deb.url, "https://x/deb");
  EXPECT_EQ(deb.platform, "linux-x86_64-deb");

  // Without `platforms` the top level carries the download; `name` stands in for `version`.
  Release top =
      parse_release(R"({"name":"1.0.0","url":"https://x/top","signature":"dG9w"})", kPlain);
  // notes and pub_date are absent from this document, so they test false rather than holding empty
  // strings.
  EXPECT_EQ(top.version, "1.0.0");
  EXPECT_EQ(top.url, "https://x/top");
  EXPECT_FALSE(top.notes);
  EXPECT_FALSE(top.pub_date);
}

TEST(Feed, APackagedCopyIsNeverOfferedThePlainExecutable) {
  const char* only_plain =
      R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/plain","signature":"c"}}})";
  const char* top_level = R"({"version":"0.2.0","url":"https://x/top","signature":"dG9w"})";
  // A deb copy has no plain fallback key and gets no top-level download, so both documents offer
  // it nothing.
  EXPECT_FALSE(read_release(only_plain, kDeb));
  EXPECT_FALSE(read_release(top_level, kDeb));
  EXPECT_TRUE(read_release(only_plain, kPlain));
  // A top-level download has no platform key, so platform stays empty.
  EXPECT_EQ(read_release(top_level, kPlain)->platform, "");
  EXPECT_EQ(error_of(only_plain, kDeb),
            "the platform `linux-x86_64-deb` was not found on the response `platforms` object");
}

TEST(Feed, SignedClaimsMustMatchTheDocument) {
  const char* doc = R"({"version":"99.0.0",
    "platforms":{"linux-x86_64":{"url":"https://x/r/quorvane-99.0.0","signature":"s"},
                 "linux-x86_64-deb":{"url":"https://x/r/quorvane_99.0.0_amd64.deb?t=1","signature":"s"}}})";
  Release plain = parse_release(doc, kPlain);
  Release deb = parse_release(doc, kDeb);
  // This URL carries %20 and a fragment. Once the fragment is dropped and the escape decoded, the
  // file name the signature must claim is "quorvane 99.0.0".
  Release top = parse_release(
      R"({"version":"99.0.0","url":"https://x/r/quorvane%2099.0.0#top","signature":"s"})", kPlain);
  // An empty string means every claim passed; otherwise the result is the UpdateError message.
  auto problem = [](std::string_view comment, const Release& r, const FeedTarget& t) {
    try {
      check_signed_claims(comment, r, t);
    } catch (const UpdateError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  struct Case {
    std::string_view comment;
    const Release& release;
    const FeedTarget& target;
    std::string_view error;
  };
  // This message is expected whenever file, version or platform is missing, whatever else the
  // comment holds, and for an empty comment too.
  const std::string_view unclaimed =
      "the update's signature does not say which release it belongs to (its trusted comment must "
      "name the file, the version and the platform)";
  // Comments are tab-separated key:value fields. version must equal the release's version exactly,
  // platform the chosen key, and file the decoded last path segment of the URL, so a "-beta"
  // suffix or an empty value is refused.
  const Case cases[] = {
      {"timestamp:1	file:quorvane-99.0.0	version:99.0.0	platform:linux-x86_64", plain, kPlain, ""},
      {"timestamp:1	file:quorvane_99.0.0_amd64.deb	version:99.0.0	platform:linux-x86_64-deb", deb,
       kDeb, ""},
      // A top-level download stands for this copy's own key; the name is percent-decoded.
      {"file:quorvane 99.0.0	version:99.0.0	platform:linux-x86_64", top, kPlain, ""},
      // What the signing tool writes by default claims nothing, and installs nothing.
      {"timestamp:1767225600	file:quorvane-99.0.0", plain, kPlain, unclaimed},
      {"", plain, kPlain, unclaimed},
      {"file:quorvane-99.0.0	version:99.0.0", plain, kPlain, unclaimed},
      {"version:99.0.0	platform:linux-x86_64", plain, kPlain, unclaimed},
      {"file:quorvane-99.0.0	platform:linux-x86_64", plain, kPlain, unclaimed},
      // An older build, genuinely signed, served as a new one.
      {"timestamp:1	file:quorvane-99.0.0	version:0.0.9	platform:linux-x86_64", plain, kPlain,
       "the update is signed as version 0.0.9, not 99.0.0"},
      {"file:quorvane-99.0.0	version:99.0.0-beta	platform:linux-x86_64", plain, kPlain,
       "the update is signed as version 99.0.0-beta, not 99.0.0"},
      {"file:quorvane-99.0.0	version:	platform:linux-x86_64", plain, kPlain,
       "the update is signed as version , not 99.0.0"},
      // The portable build served to a packaged copy, and the other way round.
      {"file:quorvane_99.0.0_amd64.deb	version:99.0.0	platform:linux-x86_64", deb, kDeb,
       "the update is signed for linux-x86_64, not linux-x86_64-deb"},
      {"file:quorvane-99.0.0	version:99.0.0	platform:linux-x86_64-deb", plain, kPlain,
       "the update is signed for linux-x86_64-deb, not linux-x86_64"},
      {"file:quorvane 99.0.0	version:99.0.0	platform:windows-x86_64", top, kPlain,
       "the update is signed for windows-x86_64, not linux-x86_64"},
      // Another file of the same release, served under this entry.
      {"file:quorvane_99.0.0_amd64.deb	version:99.0.0	platform:linux-x86_64", plain, kPlain,
       "the update is signed as the file quorvane_99.0.0_amd64.deb, not quorvane-99.0.0"},
      {"file:	version:99.0.0	platform:linux-x86_64", plain, kPlain,
       "the update is signed as the file , not quorvane-99.0.0"},
      // The first of a repeated field counts, so a later one can't override it.
      {"file:quorvane-99.0.0	version:0.0.9	version:99.0.0	platform:linux-x86_64", plain, kPlain,
       "the update is signed as version 0.0.9, not 99.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(problem(c.comment, c.release, c.target), c.error) << c.comment;
  }
  // The query and fragment are dropped and the last path segment kept, so "...deb?x=1#y" gives the
  // .deb name.
  EXPECT_EQ(download_file_name("https://h/a/b/quorvane_0.2.0_amd64.deb?x=1#y"),
            "quorvane_0.2.0_amd64.deb");
  // Decoding comes after the split, so "%2F" becomes a slash inside the name rather than a
  // separator.
  EXPECT_EQ(download_file_name("https://h/a/x%2Fy"), "x/y");
  // A URL with no path gives an empty name.
  EXPECT_EQ(download_file_name("https://h"), "");
  // Fields split on tabs and then at their first colon, so "file:a:b" keeps "a:b"; "nonsense",
  // having no colon, is dropped.
  EXPECT_EQ(trusted_fields("timestamp:1	file:a:b	nonsense	version:2"),
            (std::vector<std::pair<std::string, std::string>>{
                {"timestamp", "1"}, {"file", "a:b"}, {"version", "2"}}));
}

TEST(Feed, BadDocumentsFailWithTheirReason) {
  // Every case runs against the plain target, so the missing-platform messages name linux-x86_64.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {R"({"version":"0.2.0","platforms":{}})",
       "the platform `linux-x86_64` was not found on the response `platforms` object"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` was not set on the updater response"},
      {R"({"version":"0.2.0","url":"u"})", "the `signature` was not set on the updater response"},
      {R"({"version":"0.2.0","signature":"s"})", "the `url` was not set on the updater response"},
      {R"({"url":"u","signature":"s"})", "the `version` was not set on the updater response"},
      {R"({"version":"0.2.0","pub_date":"yesterday","url":"u","signature":"s"})",
       "the `pub_date` of the updater response is not an RFC 3339 time (yesterday): expected a "
       "date as YYYY-MM-DD"},
      {R"({"version":"0.2.0","pub_date":"2026-02-30T00:00:00Z","url":"u","signature":"s"})",
       "the `pub_date` of the updater response is not an RFC 3339 time (2026-02-30T00:00:00Z): the "
       "day is out of range"},
      {"[1,2]", "the updater response is not a JSON object"},
      {"{", "the updater response is not valid JSON"},
      {"", "the updater response is not valid JSON"},
  };
  // An array is valid JSON but not an object, so it gets its own message; empty and truncated text
  // fail to parse at all.
  for (const auto& [body, expected] : cases) EXPECT_EQ(error_of(body), expected) << body;
}

TEST(Feed, OffersOnlyNewerVersions) {
  auto offer = [](std::string_view version) {
    Release r;
    r.version = version;
    return is_update(r, "0.1.0");
  };
  EXPECT_FALSE(offer("0.1.0"));
  // Equal is not newer, and a prerelease of the current version ranks below it; a prerelease of a
  // higher version, such as 0.1.1-rc.1, is still newer.
  EXPECT_FALSE(offer("0.1.0-beta"));
  EXPECT_FALSE(offer("0.0.9"));
  EXPECT_TRUE(offer("0.1.1"));
  EXPECT_TRUE(offer("0.2.0"));
  EXPECT_TRUE(offer("0.1.1-rc.1"));
  // A version that cannot be compared throws UpdateError rather than being treated as older.
  EXPECT_THROW(offer("newest"), UpdateError);
}

TEST(Rfc3339, AcceptsTimesAndNamesTheProblemOtherwise) {
  // The accepted forms include lowercase t and z, second 60 on a leap day, fractional seconds, a
  // half-hour offset, and a space in place of T.
  for (std::string_view ok :
       {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2024-02-29T23:59:60+01:00",
        "2026-01-02T03:04:05.123456-07:30", "2026-01-02 03:04:05Z"}) {
    EXPECT_EQ(rfc3339_problem(ok), "") << ok;
  }
  // The year 2025 is not a leap year, so day 29 of month 02 is out of range, and hour 24 is
  // refused even with zero minutes.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"2026-01-02", "expected a time after the date"},
      {"2026-01-02T03:04Z", "expected a time as HH:MM:SS"},
      {"2026-13-02T03:04:05Z", "the month is out of range"},
      {"2025-02-29T03:04:05Z", "the day is out of range"},
      {"2026-01-02T24:00:00Z", "the time is out of range"},
      {"2026-01-02T03:04:05", "the time zone offset is missing"},
      {"2026-01-02T03:04:05+0100", "expected the time zone offset as +HH:MM"},
      {"2026-01-02T03:04:05.Z", "expected digits after the decimal point"},
      {"2026-01-02T03:04:05Zjunk", "unexpected text after the time"},
  };
  for (const auto& [text, why] : bad) EXPECT_EQ(rfc3339_problem(text), why) << text;
}

}  // namespace
