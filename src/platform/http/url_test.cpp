#include "platform/http/url.hpp"

#include <gtest/gtest.h>

namespace malvoss::platform::url {
namespace {

TEST(Url, EscapingDiffersBySegmentAndQuery) {
  struct Row {
    std::string in;
    const char* path;
    const char* query;
  } rows[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"one two", "one%20two", "one+two"},
      {"10%", "10%25", "10%25"},
      {"/", "%2F", "%2F"},
      {"+", "+", "%2B"},
      {"?", "%3F", "%3F"},
      {"&=", "&=", "%26%3D"},
      {"~-_.", "~-_.", "~-_."},
      {";,", "%3B%2C", "%3B%2C"},
      {":@$", ":@$", "%3A%40%24"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%"
       "29%2A%2C%3B"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(path_escape(r.in), r.path);
    EXPECT_EQ(query_escape(r.in), r.query);
    EXPECT_EQ(*path_unescape(r.path), r.in);
    EXPECT_EQ(*query_unescape(r.query), r.in);
  }

  EXPECT_EQ(*path_unescape("a%20b+c"), "a b+c");
  EXPECT_EQ(*query_unescape("a%20b+c"), "a b c");
  EXPECT_EQ(*path_unescape("%e2%98%ba"), "\xe2\x98\xba");
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) {
    SCOPED_TRACE(bad);
    auto got = path_unescape(bad);
    ASSERT_FALSE(got);
    std::string_view tail = std::string_view(bad).substr(std::string_view(bad).find('%'), 3);
    EXPECT_EQ(got.error().message(), "invalid URL escape \"" + std::string(tail) + "\"");
  }
}

TEST(Url, FormValues) {
  Values v{{"b", {"2 x", "1"}}, {"a", {"&=+"}}, {"empty", {}}, {"c", {""}}, {"k y", {"~"}}};
  EXPECT_EQ(encode_values(v), "a=%26%3D%2B&b=2+x&b=1&c=&k+y=~");
  EXPECT_EQ(encode_values({}), "");
  // A presign-style query: "=" padding is escaped, names sorted.
  EXPECT_EQ(encode_values({{"token", {"abc="}}, {"expires", {"17"}}}), "expires=17&token=abc%3D");

  std::optional<Error> err;
  Values got = parse_query("a=1&b=2+x&a=%41&c&&d=", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (Values{{"a", {"1", "A"}}, {"b", {"2 x"}}, {"c", {""}}, {"d", {""}}}));

  got = parse_query("x=%zz&y=1", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(got, (Values{{"y", {"1"}}}));

  got = parse_query("a=%zz&b=1;c=2&d=4", &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "invalid semicolon separator in query");
  EXPECT_EQ(got, (Values{{"d", {"4"}}}));
}

TEST(Url, ParseAndWriteBack) {
  struct Row {
    const char* raw;
    Url want;
    const char* out;  // string(); nullptr: same as raw
  } rows[] = {
      {"http://www.google.com", {.scheme = "http", .host = "www.google.com"}, nullptr},
      {"http://www.google.com/file%20one%26two",
       {.scheme = "http",
        .host = "www.google.com",
        .path = "/file one&two",
        .raw_path = "/file%20one%26two"},
       nullptr},
      {"HTTP://Example.COM/a b",
       {.scheme = "http", .host = "Example.COM", .path = "/a b", .raw_path = "/a b"},
       "http://Example.COM/a%20b"},
      {"http://user:pa%20ss@host:8080/p?q=1&r=a+b#frag",
       {.scheme = "http",
        .user = Userinfo{"user", "pa ss", true},
        .host = "host:8080",
        .path = "/p",
        .raw_query = "q=1&r=a+b",
        .fragment = "frag"},
       nullptr},
      {"http://j%40ne:p%3Ass@h/",
       {.scheme = "http", .user = Userinfo{"j@ne", "p:ss", true}, .host = "h", .path = "/"},
       nullptr},
      {"http://user@host",
       {.scheme = "http", .user = Userinfo{"user", "", false}, .host = "host"},
       nullptr},
      {"mailto:webmaster@golang.org",
       {.scheme = "mailto", .opaque = "webmaster@golang.org"},
       nullptr},
      {"http://www.google.com/?",
       {.scheme = "http", .host = "www.google.com", .path = "/", .force_query = true},
       nullptr},
      {"http://x/?q=go+language#foo%26bar",
       {.scheme = "http",
        .host = "x",
        .path = "/",
        .raw_query = "q=go+language",
        .fragment = "foo&bar",
        .raw_fragment = "foo%26bar"},
       nullptr},
      {"file:///home/x", {.scheme = "file", .path = "/home/x"}, nullptr},
      {"s3://bucket/dir/a%20b.txt",
       {.scheme = "s3", .host = "bucket", .path = "/dir/a b.txt"},
       nullptr},
      {"http://x.com/a/b%2Fc",
       {.scheme = "http", .host = "x.com", .path = "/a/b/c", .raw_path = "/a/b%2Fc"},
       nullptr},
      {"http://[fe80::1%25en0]:8080/",
       {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"},
       nullptr},
      {"http://hello.\xe4\xb8\x96\xe7\x95\x8c.com/foo",
       {.scheme = "http", .host = "hello.\xe4\xb8\x96\xe7\x95\x8c.com", .path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http:/x", {.scheme = "http", .path = "/x", .omit_host = true}, nullptr},
      {"//host/p", {.host = "host", .path = "/p"}, nullptr},
      {"/relative/path?x=1", {.path = "/relative/path", .raw_query = "x=1"}, nullptr},
      {"a/b", {.path = "a/b"}, nullptr},
      {"*", {.path = "*"}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parse_url(r.raw);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, r.want.scheme);
    EXPECT_EQ(u->opaque, r.want.opaque);
    ASSERT_EQ(u->user.has_value(), r.want.user.has_value());
    if (u->user) {
      EXPECT_EQ(u->user->username, r.want.user->username);
      EXPECT_EQ(u->user->password, r.want.user->password);
      EXPECT_EQ(u->user->password_set, r.want.user->password_set);
    }
    EXPECT_EQ(u->host, r.want.host);
    EXPECT_EQ(u->path, r.want.path);
    EXPECT_EQ(u->raw_path, r.want.raw_path);
    EXPECT_EQ(u->omit_host, r.want.omit_host);
    EXPECT_EQ(u->force_query, r.want.force_query);
    EXPECT_EQ(u->raw_query, r.want.raw_query);
    EXPECT_EQ(u->fragment, r.want.fragment);
    EXPECT_EQ(u->raw_fragment, r.want.raw_fragment);
    EXPECT_EQ(u->string(), r.out != nullptr ? r.out : r.raw);
  }

  auto v6 = *parse_url("http://[fe80::1%25en0]:8080/");
  EXPECT_EQ(v6.hostname(), "fe80::1%en0");
  EXPECT_EQ(v6.port(), "8080");
  auto plain = *parse_url("http://host/?a=1&a=2");
  EXPECT_EQ(plain.hostname(), "host");
  EXPECT_EQ(plain.port(), "");
  EXPECT_EQ(plain.query(), (Values{{"a", {"1", "2"}}}));

  // Built by hand, as storage URIs are: the path gets full-path escaping.
  Url s3{.scheme = "s3", .host = "bucket", .path = "/dir/a b?#%.txt"};
  EXPECT_EQ(s3.string(), "s3://bucket/dir/a%20b%3F%23%25.txt");
  Url file{.scheme = "file", .path = "/bucket/k$&+,:;=@"};
  EXPECT_EQ(file.string(), "file:///bucket/k$&+,:;=@");
  EXPECT_EQ((Url{.scheme = "file", .path = "/"}).string(), "file:///");
  EXPECT_EQ((Url{.path = "a:b"}).string(), "./a:b");
}

TEST(Url, ParseErrors) {
  struct Row {
    std::string raw;
    const char* error;
  } rows[] = {
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://a\nb", R"(parse "http://a\nb": net/url: invalid control character in URL)"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://[fe80::1%en0]:8080/",
       R"(parse "http://[fe80::1%en0]:8080/": invalid URL escape "%en")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    auto u = parse_url(r.raw);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), r.error);
  }
}

TEST(Url, RedactedMasksOnlyPasswords) {
  struct Row {
    const char* raw;
    const char* want;
  } rows[] = {
      {"postgres://app:s3cr%40t@db:5432/x?sslmode=disable",
       "postgres://app:xxxxx@db:5432/x?sslmode=disable"},
      {"http://user:@host", "http://user:xxxxx@host"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://host/p", "http://host/p"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(parse_url(r.raw)->redacted(), r.want);
  }
}

TEST(Url, RedactPasswordsInText) {
  struct Row {
    const char* text;
    const char* want;
  } rows[] = {
      {"fatal: repository 'https://bot:t0k%40n@git.example/a.git/' not found",
       "fatal: repository 'https://bot:xxxxx@git.example/a.git/' not found"},
      {"a http://u:p@h1/x and ssh://v:q@h2:22/y", "a http://u:xxxxx@h1/x and ssh://v:xxxxx@h2:22/y"},
      {"http://u:p@ss@host/x", "http://u:xxxxx@host/x"},
      {"https://user@host/p git@host:repo.git http://host:8080/p", "https://user@host/p git@host:repo.git http://host:8080/p"},
      {"no url here", "no url here"},
      {"cut https://u:secret", "cut https://u:secret"},  // no host: not a URL's userinfo
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(redact_url_passwords(r.text), r.want);
  }
}

TEST(Url, JoinPathMatchesGo) {
  struct Row {
    const char* base;
    std::vector<std::string_view> elems;
    const char* want;  // nullptr: error
  } rows[] = {
      {"https://go.dev", {"go"}, "https://go.dev/go"},
      {"https://go.dev/a/b/c", {"../../../go"}, "https://go.dev/go"},
      {"https://go.dev", {"../go", "../../go", "../../../go"}, "https://go.dev/go"},
      {"https://go.dev/../go", {}, "https://go.dev/go"},
      {"https://go.dev//", {"/go", "a", "b", "c"}, "https://go.dev/go/a/b/c"},
      {"https://go.dev", {"go/"}, "https://go.dev/go/"},
      {"https://go.dev", {"go//"}, "https://go.dev/go/"},
      {"https://go.dev/a/", {"b/", "c/"}, "https://go.dev/a/b/c/"},
      {"https://go.dev", {}, "https://go.dev/"},
      {"https://go.dev", {""}, "https://go.dev"},
      {"https://go.dev/a%2fb", {"c%2fd"}, "https://go.dev/a%2fb/c%2fd"},
      {"https://go.dev/a/b", {"/go"}, "https://go.dev/a/b/go"},
      {"https://go.dev/x?q=1#f", {"a b"}, "https://go.dev/x/a%20b?q=1#f"},
      {"https://go.dev/x", {"a%20b"}, "https://go.dev/x/a%20b"},
      {"https://go.dev/x", {"a%zz"}, "https://go.dev/x"},
      {"/", {}, "/"},
      {"a", {"b"}, "a/b"},
      {"a", {"../../b"}, "b"},
      {"", {"../a"}, "a"},
      {"http://[fe80::1%en0]:8080/", {"/go"}, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.base);
    auto got = join_path_elems(r.base, r.elems);
    if (r.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
  EXPECT_EQ(*join_path("http://h/bucket/", "dir", "key.txt"), "http://h/bucket/dir/key.txt");
}

}  // namespace
}  // namespace malvoss::platform::url
