/*
 * Builds the service's HTML pages as strings: a share page for a cartridge, the legal pages and an
 * index. Every page goes through page(), which adds the head with an inline stylesheet and a
 * no-referrer policy, plus a footer linking the legal paths under the settings prefix. Cartridge
 * and settings text is passed through html_escape, and ids go through percent_encode, before
 * insertion. Durations from settings become words through span(). legal() maps one of five paths
 * to its page and returns nullopt for any other.
 */
#include "api/pages.hpp"

#include "base/util.hpp"

namespace qv::pages {

namespace {

// Uses the largest unit that divides ms exactly. Example: 172,800,000 gives "2 days", and
// 5,400,000 is not whole hours (1.5), so it gives "90 minutes". Values that are not whole minutes
// round down to seconds with a floor of 1, so 500 gives "1 second". Zero divides by a day, so 0
// gives "0 days".
std::string span(int64_t ms) {
  // Adds "s" unless n is exactly 1, so 0 and 2 both get the plural.
  auto plural = [](int64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (ms % 86'400'000 == 0) return plural(ms / 86'400'000, "day");
  if (ms % 3'600'000 == 0) return plural(ms / 3'600'000, "hour");
  if (ms % 60'000 == 0) return plural(ms / 60'000, "minute");
  return plural(std::max<int64_t>(1, ms / 1000), "second");
}

// Without a configured contact, a generic phrase stands in, so sentences such as "write to …"
// still read.
std::string contact(const Settings& s) {
  if (s.contact.empty()) return "the person or organisation that runs this service";
  return "<strong>" + html_escape(s.contact) + "</strong>";
}

// One stylesheet inlined into every page, so a page needs no second request. Colours are custom
// properties with a second set under prefers-color-scheme dark.
const char kStyle[] = R"(
:root{color-scheme:light dark;--fg:#1d1b19;--muted:#6d665f;--bg:#faf8f5;--card:#fff;--line:#e6e0d8;--accent:#d9581f}
@media (prefers-color-scheme:dark){:root{--fg:#f1ede8;--muted:#a89f95;--bg:#171513;--card:#211e1b;--line:#35302b;--accent:#f0874f}}
*{box-sizing:border-box}body{margin:0;font:16px/1.55 system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--fg);background:var(--bg)}
main{max-width:44rem;margin:0 auto;padding:2.5rem 1.25rem 4rem}h1{font-size:1.75rem;line-height:1.2;margin:.2rem 0 1rem}
h2{font-size:1.1rem;margin:2rem 0 .5rem}p,li{color:var(--fg)}.muted{color:var(--muted)}a{color:var(--accent)}
.card{background:var(--card);border:1px solid var(--line);border-radius:14px;padding:1.25rem;margin:1rem 0}
.head{display:flex;gap:1rem;align-items:center}.head img{width:72px;height:72px;border-radius:16px}
.btn{display:inline-block;background:var(--accent);color:#fff;text-decoration:none;font-weight:600;padding:.7rem 1.2rem;border-radius:999px}
code{font:600 1.2rem ui-monospace,Menlo,Consolas,monospace;letter-spacing:.08em}
iframe{width:100%;height:420px;border:1px solid var(--line);border-radius:14px;background:var(--card)}
footer{margin-top:3rem;font-size:.9rem}footer a{margin-right:1rem}
)";

// The title is escaped here, but body is inserted as it is, so each caller escapes what it puts in
// body. The no-referrer meta keeps a browser from sending this page's URL as Referer when a link
// is followed. Footer links are built from s.prefix so they resolve when the service sits under a
// path prefix.
std::string page(const std::string& title, const std::string& body, const Settings& s) {
  const std::string& p = s.prefix;
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
         html_escape(title) + "</title><style>" + kStyle + "</style></head><body><main>" + body +
         "<footer class=\"muted\"><a href=\"" + p + "/privacy\">Privacy</a><a href=\"" + p +
         "/terms\">Terms</a><a href=\"" + p + "/processors\">Processors</a><a href=\"" + p +
         "/dpa\">For businesses (DPA)</a><a href=\"" + p +
         "/imprint\">Company</a></footer></main></body></html>\n";
}

// The download link is shown only when a URL is configured; otherwise the text points the reader
// to whoever shared the link.
std::string get_app(const Settings& s) {
  if (!s.get_app_url.empty())
    return "<a href=\"" + html_escape(s.get_app_url) +
           "\">Get Quorvane</a> for your computer or phone.";
  return "Install the Quorvane app on your computer or phone (ask whoever sent you this link where "
         "they got it).";
}

}  // namespace

// A missing cartridge and a taken-down one each get a short notice page. Otherwise the page shows
// the icon and name, then either an invite card (when join is non-empty) or a card for adding a
// copy, then the demo when there is one.
std::string share(const std::optional<PublicCart>& cart, const std::string& id,
                  const std::string& join, const Settings& s) {
  if (!cart) {
    return page(
        "Not found · Quorvane",
        "<h1>There's no such cartridge</h1><p class=\"muted\">The link may be mistyped, or its "
        "owner removed the cartridge.</p>",
        s);
  }
  // Checked before anything else is read from the cartridge, so a removed cartridge's page shows
  // neither its name nor its icon.
  if (cart->taken_down) {
    return page(
        "Removed · Quorvane",
        "<h1>This cartridge was removed</h1><p>It was taken down after a report and no longer "
        "opens for anyone, including copies.</p>",
        s);
  }
  // The escaped name is reused in the heading, both cards and the iframe title.
  std::string name = html_escape(cart->name);
  std::string icon;
  // The icon URL carries the cartridge version, as prefix/i/<id>/<version>/<icon>, so each version
  // has its own icon address.
  if (cart->icon)
    icon = "<img alt=\"\" src=\"" + s.prefix + "/i/" + percent_encode(cart->id) + "/" +
           std::to_string(cart->version) + "/" + html_escape(*cart->icon) + "\">";
  std::string body = "<div class=\"head\">" + icon +
                     "<div><p class=\"muted\">Quorvane cartridge</p><h1>" + name +
                     "</h1></div></div>";
  // The join code appears twice: HTML-escaped for display, and percent-encoded inside the app's
  // join link.
  if (!join.empty()) {
    std::string code = html_escape(join);
    std::string link = "quorvane://join/" + percent_encode(join);
    body +=
        "<div class=\"card\"><p><strong>You're invited to a live room of " + name +
        ".</strong> Everyone in the room sees the same data, live.</p><ol><li>" + get_app(s) +
        "</li><li>Open the invite in the app: <a class=\"btn\" href=\"" + link +
        "\">Open in Quorvane</a></li><li>Or open Quorvane, go to <strong>Shared</strong> and type "
        "the code <code>" +
        code +
        "</code>.</li></ol><p class=\"muted\">The room's owner may have to let you in "
        "first.</p></div>";
  } else {
    // Without an invite, the link asks the app to add this cartridge by id.
    std::string link = "quorvane://add/" + percent_encode(cart->id);
    body += "<div class=\"card\"><p>Get your own copy of " + name +
            ". Your data stays yours, on your own devices.</p><ol><li>" + get_app(s) +
            "</li><li>Open this cartridge in the app: <a class=\"btn\" href=\"" + link +
            "\">Open in Quorvane</a></li></ol></div>";
  }
  // A bare sandbox attribute applies every sandbox restriction to the demo frame, which loads from
  // prefix/d/<id>.
  if (cart->has_demo)
    body += "<iframe sandbox title=\"" + name + " demo\" src=\"" + s.prefix + "/d/" +
            percent_encode(cart->id) + "\"></iframe>";
  (void)id;
  // The raw name is passed because page() escapes the title itself; passing the escaped name would
  // escape it twice.
  return page(cart->name + " on Quorvane", body, s);
}

// The operator name is escaped once and reused. Each page is chosen by an exact path match.
std::optional<std::string> legal(const std::string& path, const Settings& s) {
  std::string who = html_escape(s.operator_name);
  // Retention periods come from settings through span(), so the page follows the configuration.
  // Example for the security-records line: time_window_s 300 gives 4 × 300 × 1000 = 1,200,000 ms,
  // shown as "20 minutes".
  if (path == "/privacy") {
    return page(
        "Privacy · Quorvane",
        "<h1>Privacy</h1><p>This Quorvane service is run by " + who +
            ". It has no accounts, no tracking and no advertising, and it sets no cookies. "
            "This page says what it stores, for how long, and how you delete it.</p>"
            "<h2>What it stores</h2><ul>"
            "<li><strong>Your devices:</strong> each device's public key (never a private key), "
            "its name, whether it is a full device or an AI agent, and when it was last seen "
            "(to the minute).</li>"
            "<li><strong>You:</strong> a random person id and the display name you choose.</li>"
            "<li><strong>Your cartridges:</strong> their files and versions, names, when they "
            "were last opened, and where a copy came from.</li>"
            "<li><strong>Edit requests:</strong> what you asked for, the steps your agent "
            "reported and the drafts it made.</li>"
            "<li><strong>Synced data:</strong> what your cartridges save, so it reaches your "
            "other devices.</li>"
            "<li><strong>Live rooms:</strong> who is in each room, its shared data with who "
            "wrote each value and when, invites and reminders, and the room notifications "
            "and reminders that wait for a device of yours that hasn't had them yet (for at "
            "most " +
            span(s.notice_keep) +
            ").</li>"
            "<li><strong>Blocks, reports and the publishing waiting list:</strong> the people "
            "you blocked; reports you send (the owner of a cartridge is never told who "
            "reported it); the stores you picked and the contact you gave.</li>"
            "<li><strong>Security records:</strong> the one-time numbers of signed requests, "
            "so a copied request can't be sent again. They hold no content and go after "
            "about " +
            span(4 * s.time_window_s * 1000) +
            ".</li>"
            "<li><strong>Counts:</strong> anonymous daily counts such as how many people "
            "looked at publishing. They say nothing about who.</li></ul>"
            "<p>It does not keep a log of addresses you connect from.</p>"
            "<h2>How long</h2><ul>"
            "<li>Link codes work for " +
            span(s.link_ttl) +
            " and are deleted a day after they lapse.</li><li>Invites work for " +
            span(s.invite_ttl) +
            " and are deleted when they lapse.</li><li>A cartridge that nobody opens for " +
            span(s.cart_idle) +
            " leaves the cloud with its synced data and rooms. The app warns you 30 days "
            "before.</li><li>A paused room stays readable for " +
            span(s.frozen_keep) +
            ", then it is deleted.</li><li>Everything else stays until you delete it.</li></ul>"
            "<h2>Your rights</h2><p>In the app, <strong>Me → Download my data</strong> saves "
            "everything stored about you as one file. <strong>Me → Delete everything</strong> "
            "deletes your cartridges, their synced data, the live rooms you own, your edit "
            "requests and all your devices at once, for good. Copies that other people took "
            "of your cartridges are theirs and stay. To remove one device, use "
            "<strong>Remove</strong> beside it under Me.</p><p>Questions: write to " +
            contact(s) + ".</p>",
        s);
  }
  // The contact appears where a removal can be disputed.
  if (path == "/terms") {
    return page(
        "Terms · Quorvane",
        "<h1>Terms</h1><p>This Quorvane service is run by " + who +
            ". Using it means you accept these terms.</p><h2>Your cartridges</h2><p>What you "
            "make and upload stays yours. You give this service the right to store it and show "
            "it to the people you share it with, only for running Quorvane.</p><h2>Rules for "
            "cartridges</h2><p>Don't upload or share cartridges that scam people or ask for "
            "passwords or money, that are harmful or dangerous, sexual content, hate or "
            "harassment, anything illegal, or spam.</p><h2>Reports and removal</h2><p>Anyone "
            "can report a cartridge. A cartridge that breaks these rules is removed: it no "
            "longer opens for anyone, including copies and share links, and its live rooms "
            "pause. Its owner sees why. If you think a removal is a mistake, write to " +
            contact(s) +
            " with the cartridge's name and it will be looked at again.</p><h2>No "
            "warranty</h2><p>The service is offered as it is, without any warranty. Keep your "
            "own copy of what matters to you (Me → Download my data).</p>",
        s);
  }
  // States no processors other than the operator.
  if (path == "/processors") {
    return page("Processors · Quorvane",
                "<h1>Processors</h1><p>This service is self-hosted: it runs on a machine of " +
                    who +
                    ", with its data in one folder on that machine. No other company receives or "
                    "processes your data on its behalf. If that changes, this page will name each "
                    "processor and what it does.</p>",
                s);
  }
  // Links to the privacy and processors pages under the same prefix, so they match the footer
  // links.
  if (path == "/dpa") {
    return page(
        "For businesses · Quorvane",
        "<h1>For businesses (DPA)</h1><p>When a business uses this service for its people, " + who +
            " processes their data on the business's behalf: only to run Quorvane, never for "
            "its own purposes. The data, how long it is kept and how it is deleted are listed "
            "under <a href=\"" +
            s.prefix + "/privacy\">Privacy</a>; there are no sub-processors (see <a href=\"" +
            s.prefix +
            "/processors\">Processors</a>). To agree on a data processing agreement, write to " +
            contact(s) + ".</p>",
        s);
  }
  // Shows only the operator and the contact.
  if (path == "/imprint") {
    return page("Company · Quorvane",
                "<h1>Company</h1><p>This Quorvane service is run by " + who +
                    ".</p><p>Contact: " + contact(s) + ".</p>",
                s);
  }
  return std::nullopt;
}

// A fixed page for a browser that opens the service root.
std::string index(const Settings& s) {
  return page(
      "Quorvane",
      "<h1>Quorvane</h1><p>This is a Quorvane service: it keeps cartridges, syncs what they "
      "save and runs live rooms for the Quorvane app. There is nothing to see here in a "
      "browser.</p>",
      s);
}

}  // namespace qv::pages
