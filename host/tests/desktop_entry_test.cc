/*
 * Tests the helpers that register the program as its link scheme's handler on a freedesktop-style
 * desktop. handler_desktop_entry writes the desktop entry text, exec_quote quotes the executable
 * for its Exec line, set_default_handler edits a mimeapps list so that the entry becomes the
 * default, and deep_link_argument picks a link of a configured scheme out of the command line.
 */
#include "desktop_entry.h"

#include <gtest/gtest.h>

namespace {

using namespace qv;

const std::vector<std::string> kSchemes{"quorvane"};

TEST(DesktopEntry, NamesTheExecutableAndTheScheme) {
  std::string entry =
      handler_desktop_entry("/opt/Quorvane app/quorvane", "app.quorvane.shell", kSchemes);
  // The %u field code asks the launcher to pass the opened link as a single argument.
  EXPECT_NE(entry.find("\nExec=\"/opt/Quorvane app/quorvane\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/quorvane;\n"), std::string::npos);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
}

TEST(DesktopEntry, QuotesOddPathsSoTheLauncherReadsThemBack) {
  // Inside the quotes, a double quote, dollar, backtick or backslash gets a backslash, and that
  // backslash is itself doubled; a percent sign becomes %% so it is not read as a field code.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a b/q", R"("/a b/q")"},         {"/a\"b/q", R"("/a\\"b/q")"},
      {"/a$HOME/q", R"("/a\\$HOME/q")"}, {"/a`x`/q", R"("/a\\`x\\`/q")"},
      {"/a\\b/q", R"("/a\\\\b/q")"},     {"/100%/q", R"("/100%%/q")"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(exec_quote(path), quoted) << path;
  // A newline could begin a new key line in the entry, so exec_quote refuses it with
  // invalid_argument.
  EXPECT_THROW(exec_quote("/a\nExec=evil"), std::invalid_argument);
}

TEST(MimeApps, SetsTheDefaultAndKeepsEverythingElse) {
  const std::string id = "app.quorvane.shell.links.desktop";
  // With an empty file both sections are written: the default line without a trailing semicolon,
  // and the added-association list ending in one.
  EXPECT_EQ(set_default_handler("", "x-scheme-handler/quorvane", id),
            "[Default Applications]\nx-scheme-handler/quorvane=" + id +
                "\n\n[Added Associations]\nx-scheme-handler/quorvane=" + id + ";\n");

  std::string existing =
      "# mine\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/quorvane=old.desktop\n"
      "x-scheme-handler/quorvane=older.desktop\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/quorvane=other.desktop;" +
      id +
      ";\n"
      "image/png=viewer.desktop;\n";
  // Duplicate defaults for the scheme collapse into one line naming id, id moves to the front of
  // its added list, and other lines, comments and order are kept.
  std::string updated = set_default_handler(existing, "x-scheme-handler/quorvane", id);
  EXPECT_EQ(updated,
            "# mine\n"
            "[Default Applications]\n"
            "text/html=firefox.desktop\n"
            "x-scheme-handler/quorvane=" +
                id +
                "\n"
                "\n"
                "[Added Associations]\n"
                "x-scheme-handler/quorvane=" +
                id +
                ";other.desktop;\n"
                "image/png=viewer.desktop;\n");
  // Running it again changes nothing.
  EXPECT_EQ(set_default_handler(updated, "x-scheme-handler/quorvane", id), updated);
}

TEST(DeepLinkArgument, TakesOnlyALinkOfAConfiguredScheme) {
  auto arg = [](const char* a) {
    const char* argv[] = {"quorvane", a, nullptr};
    // argc is 1 when a is null, so that case checks a command line with no argument at all.
    return deep_link_argument(a ? 2 : 1, argv, kSchemes);
  };
  EXPECT_EQ(arg("quorvane://join/ABCD"), "quorvane://join/ABCD");
  // The scheme matches regardless of case, and the link is returned as it was given.
  EXPECT_EQ(arg("QUORVANE://add/x"), "QUORVANE://add/x");
  EXPECT_EQ(arg("quorvane:link/abc"), "quorvane:link/abc");
  // Plain options, other schemes, the scheme name alone, a scheme with nothing after the colon, a
  // longer scheme, a path that contains the scheme, a link with a newline, and no argument all
  // give nothing.
  for (const char* no : std::initializer_list<const char*>{
           "--version", "https://quorvane.app/", "quorvane", "quorvane:", "quorvanex://a",
           "/tmp/quorvane://x", "quorvane://join/A\nB", nullptr}) {
    EXPECT_FALSE(arg(no)) << (no ? no : "(none)");
  }
}

}  // namespace
