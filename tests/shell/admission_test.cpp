/*
 * Tests admit() and check_url_scope(). admit() looks a command up in a grant table and accepts it
 * only when the name matches exactly, the origin is Local and the window label matches a grant's
 * label. A label ending in "*" is matched as a prefix. On success it returns the matching grant's
 * scope. check_url_scope() accepts a URL only when it equals an allow entry exactly and is not on
 * the deny list, and refuses everything when there is no scope. Each refusal carries a fixed
 * message built from the command or the URL.
 */
#include "kvx/shell/admission.hpp"

#include <gtest/gtest.h>

namespace kvx::shell {
namespace {

// Each entry holds a grant's context, its window labels and an optional scope. Only open_url
// carries a scope (1), and the listen grant uses the prefix pattern "set-*".
GrantTable sample_grants() {
  return {
      {"plugin:window|is_maximized", {{ExecutionContext::Local, {"main"}, std::nullopt}}},
      {"plugin:opener|open_url", {{ExecutionContext::Local, {"main"}, 1}}},
      {"plugin:event|listen", {{ExecutionContext::Local, {"set-*"}, std::nullopt}}},
  };
}

TEST(Admission, GrantNeedsExactNameLocalContextAndMatchingLabel) {
  struct Case {
    const char* command;
    ExecutionContext origin;
    const char* label;
    bool admitted;
  };
  // Each row changes one thing from an admitted call. The name is compared byte for byte (upper
  // case or a trailing space fails), a label must not be a prefix or extension of "main", and a
  // Remote origin is refused even with a matching label.
  const Case cases[] = {
      {"plugin:window|is_maximized", ExecutionContext::Local, "main", true},
      {"plugin:window|is_maximized", ExecutionContext::Remote, "main", false},
      {"plugin:window|is_maximized", ExecutionContext::Local, "main2", false},
      {"plugin:window|is_maximized", ExecutionContext::Local, "mai", false},
      {"plugin:Window|is_maximized", ExecutionContext::Local, "main", false},
      {"plugin:window|is_maximized ", ExecutionContext::Local, "main", false},
      {"plugin:window|close", ExecutionContext::Local, "main", false},
      {"get_status", ExecutionContext::Remote, "main", false},
      {"plugin:event|listen", ExecutionContext::Local, "set-up", true},
      {"plugin:event|listen", ExecutionContext::Local, "main", false},
  };
  const GrantTable grants = sample_grants();
  for (const Case& c : cases) {
    auto a = admit(grants, c.command, c.origin, c.label);
    EXPECT_EQ(a.ok(), c.admitted) << c.command << " from " << c.label;
    if (!a) {
      // The refusal text is the same for every cause: it names the command and never the label or
      // the origin.
      EXPECT_EQ(a.error().message, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(Admission, CarriesTheScopeOfTheMatchingGrant) {
  const GrantTable grants = sample_grants();
  // The admitted value is the grant's own scope: 1 for open_url, and nullopt where the grant has
  // none.
  EXPECT_EQ(admit(grants, "plugin:opener|open_url", ExecutionContext::Local, "main").value(), 1);
  EXPECT_EQ(admit(grants, "plugin:window|is_maximized", ExecutionContext::Local, "main").value(),
            std::nullopt);
}

TEST(UrlScope, EachEntryAdmitsOnlyItsOwnAddress) {
  // The first list allows and the second denies; the invite address is in both lists.
  const CommandScope scope{{{"https://site.example/privacy/"}, {"https://chat.example/invite"}},
                           {{"https://chat.example/invite"}}};
  struct Case {
    const char* url;
    bool allowed;
  };
  // Matching is by exact string, so a missing trailing slash, a query, a fragment or an upper-case
  // scheme each refuses.
  const Case cases[] = {
      {"https://site.example/privacy/", true},
      {"https://site.example/privacy", false},
      {"https://site.example/privacy/?a=1", false},
      {"https://site.example/privacy/#top", false},
      {"HTTPS://site.example/privacy/", false},
      {"https://chat.example/invite", false},  // the deny list wins
      {"mailto:someone@example.org", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto admitted = check_url_scope(&scope, c.url, std::nullopt);
    EXPECT_EQ(admitted.ok(), c.allowed) << c.url;
    if (!admitted) {
      EXPECT_EQ(admitted.error().message, std::string("Not allowed to open url ") + c.url);
    }
  }
}

TEST(UrlScope, NoScopeAdmitsNothingAndNamesTheProgram) {
  EXPECT_EQ(check_url_scope(nullptr, "https://a.example/", std::nullopt).error().message,
            "Not allowed to open url https://a.example/");
  // With a program name the message gains " with <name>"; without one it ends at the URL.
  EXPECT_EQ(check_url_scope(nullptr, "https://a.example/", "firefox").error().message,
            "Not allowed to open url https://a.example/ with firefox");
}

}  // namespace
}  // namespace kvx::shell
