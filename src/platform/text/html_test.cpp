#include "platform/text/html.hpp"

#include <gtest/gtest.h>

namespace malvoss::platform {
namespace {

TEST(Html, Unescape) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"plain text", "plain text"},
      {"&lt;b&gt; &amp; &quot;", "<b> & \""},
      {"&amp;amp;", "&amp;"},
      {"&AMP;", "&"},
      {"&AElig; &zwnj;", "\u00c6 \u200c"},  // both ends of the table

      // Legacy names also work without ';', and as the longest prefix of an unknown name.
      {"&amp", "&"},
      {"&lt&gt", "<>"},
      {"&notit;", "\u00acit;"},
      {"&notin;", "\u2209"},
      {"&AEligx;", "\u00c6x;"},
      {"&frac12x", "\u00bdx"},
      {"&nosuch; &am x&", "&nosuch; &am x&"},
      {"& &; a&b", "& &; a&b"},

      // Two-code-point references.
      {"&acE;", "\u223e\u0333"},
      {"&NotEqualTilde;", "\u2242\u0338"},

      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#65a", "Aa"},
      {"&#x1F600;", "\U0001F600"},
      {"&#6", "&#6"},  // too short to be a reference
      {"&#;", "&#;"},
      {"&#a;", "&#a;"},
      {"&#xg;", "&#xg;"},
      {"&#x;", "\ufffd"},
      {"&#0;", "\ufffd"},
      {"&#128;&#x9F;", "\u20ac\u0178"},
      {"&#x81;", "\u0081"},
      {"&#xD800;", "\ufffd"},
      {"&#x110000;", "\ufffd"},
      {"&#99999999999;", "\ufffd"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(html_unescape(r.in), r.want);
  }
}

TEST(Html, EscapeRoundTrips) {
  const char* in = "<a href=\"x\">'Tom' & Jerry</a>";
  EXPECT_EQ(html_escape(in), "&lt;a href=&#34;x&#34;&gt;&#39;Tom&#39; &amp; Jerry&lt;/a&gt;");
  EXPECT_EQ(html_unescape(html_escape(in)), in);
}

}  // namespace
}  // namespace malvoss::platform
