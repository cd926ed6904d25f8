/*
 * Converts small logger sections built in memory and compares the resulting fields or the exact
 * error text. One test covers outputs that convert, one those that the default options refuse, and
 * one those refused only when unbuildable outputs are to be rejected. The failing sections start
 * from a plain stdout output and change it through a small edit function, so an expected message
 * can be traced to that edit.
 */
#include "config/logs.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace malvoss::config {
namespace {

namespace logs = core::logs;

// Fields go by position: topic, secret id, secret key, region, endpoint. The endpoint has no
// scheme, and the stricter conversion accepts it by reading it as https.
TencentCLSConfig cls(std::string region = "") { return {"topic", "id", "secret", std::move(region), "ap.cls.example"}; }

TEST(ToVXConfig, ConvertsOutputs) {
  // Also by position: writer, encoder, level, key, file name, maxsize, maxage, maxbackups,
  // localtime, compress, CLS settings. The three numbers differ so that a mix-up would show.
  LogWriterConfig file{" File ", "access", "Info", "", "/var/log/m.log", 10, 7, 3, true, true, std::nullopt};
  LogWriterConfig console{"console", "", "", "", "", 0, 0, 0, false, false, cls("ap-guangzhou")};
  // An empty region doesn't make the CLS settings incomplete.
  LogWriterConfig no_region{"cls", "std", "debug", "", "", 0, 0, 0, false, false, cls()};
  LogWriterConfig workwx{"WorkWX", "", " ERROR ", "robot-key", "", 0, 0, 0, false, false, std::nullopt};

  // "idle" has no outputs and must still appear, with an empty list.
  auto got = to_vx_config({{"main", {file, console}}, {"access", {no_region, workwx}}, {"idle", {}}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->loggers.size(), 3u);
  EXPECT_TRUE(got->loggers.at("idle").empty());

  const auto& main = got->loggers.at("main");
  ASSERT_EQ(main.size(), 2u);
  EXPECT_EQ(main[0].writer, "file");
  EXPECT_EQ(main[0].encoder, "access");
  EXPECT_EQ(main[0].level, logs::Level::Info);
  ASSERT_TRUE(main[0].logger);
  const logs::RotatingFileSettings& s = main[0].logger->settings();
  EXPECT_EQ(s.filename, "/var/log/m.log");
  EXPECT_EQ((std::tuple{s.maxsize, s.maxage, s.maxbackups, s.localtime, s.compress}), std::tuple(10, 7, 3, true, true));
  EXPECT_FALSE(main[0].tencent_cls);
  // Settings of a remote sink ride along on any output that carries them.
  EXPECT_EQ(main[1].writer, "console");
  EXPECT_FALSE(main[1].logger);
  ASSERT_TRUE(main[1].tencent_cls);
  EXPECT_EQ(main[1].tencent_cls->region, "ap-guangzhou");
  EXPECT_EQ(main[1].tencent_cls->topic_id, "topic");
  EXPECT_EQ(main[1].tencent_cls->endpoint, "ap.cls.example");

  const auto& access = got->loggers.at("access");
  ASSERT_EQ(access.size(), 2u);
  EXPECT_EQ(access[0].writer, "cls");
  EXPECT_EQ(access[0].level, logs::Level::Debug);
  ASSERT_TRUE(access[0].tencent_cls);
  EXPECT_EQ(access[0].tencent_cls->secret_key, "secret");
  EXPECT_EQ(access[1].writer, "workwx");
  EXPECT_EQ(access[1].level, logs::Level::Error);
  EXPECT_EQ(access[1].key, "robot-key");

  auto empty = to_vx_config({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->loggers.empty());
}

TEST(ToVXConfig, RefusesBadOutputs) {
  // The edited output comes second, behind a valid one, and the section also holds a valid logger,
  // so the messages must pick out "main" and index 1.
  auto with = [](const std::function<void(LogWriterConfig&)>& edit) {
    LogWriterConfig w{"stdout", "", "", "", "", 0, 0, 0, false, false, std::nullopt};
    edit(w);
    return LogsConfig{{"ok", {LogWriterConfig{}}}, {"main", {LogWriterConfig{}, w}}};
  };
  // A blank secret id counts as missing, just like an empty endpoint. For the level, the outer
  // message quotes the value as written, " verbose", while the cause quotes the trimmed "verbose".
  const struct {
    LogsConfig config;
    std::string error;
  } cases[] = {
      {with([](auto& w) { w.writer = " Syslog "; }), R"(logger "main" output 1 has unsupported writer " Syslog ")"},
      {with([](auto& w) { w.writer = "tencent"; }), R"(logger "main" output 1 requires tencent_cls configuration)"},
      {with([](auto& w) { w.writer = "TencentCLS", w.tencent_cls = cls(), w.tencent_cls->secret_id = " "; }),
       R"(logger "main" output 1 has incomplete tencent_cls configuration)"},
      {with([](auto& w) { w.writer = "cls", w.tencent_cls = cls(), w.tencent_cls->endpoint = ""; }),
       R"(logger "main" output 1 has incomplete tencent_cls configuration)"},
      {with([](auto& w) { w.level = " verbose"; }),
       R"(logger "main" output 1 has invalid level " verbose": unrecognized level: "verbose")"},
  };
  for (const auto& tc : cases) {
    auto got = to_vx_config(tc.config);
    ASSERT_FALSE(got) << tc.error;
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

// Clients refuse, at conversion, what the logging layer could not build; the server's
// conversion lets it through (building it then ends the server, as the logging layer decides).
TEST(ToVXConfig, ClientConversionRefusesUnbuildableOutputs) {
  auto with = [](const std::function<void(LogWriterConfig&)>& edit) {
    LogWriterConfig w{"stdout", "", "", "", "", 0, 0, 0, false, false, std::nullopt};
    edit(w);
    return LogsConfig{{"main", {w}}};
  };
  // An unknown encoder, a scheme other than http or https, and a URL without a host are refused;
  // the "access" encoder and an endpoint without a scheme convert.
  const struct {
    LogsConfig config;
    std::string error;  // empty: converts
  } cases[] = {
      {with([](auto& w) { w.encoder = "json"; }), R"(logger "main" output 0 has unsupported encoder "json")"},
      {with([](auto& w) { w.writer = "cls", w.tencent_cls = cls(), w.tencent_cls->endpoint = "ftp://x"; }),
       R"(logger "main" output 0 has invalid tencent_cls endpoint "ftp://x")"},
      {with([](auto& w) { w.writer = "cls", w.tencent_cls = cls(), w.tencent_cls->endpoint = "http://"; }),
       R"(logger "main" output 0 has invalid tencent_cls endpoint "http://")"},
      {with([](auto& w) { w.encoder = "access"; }), ""},
      {with([](auto& w) { w.writer = "cls", w.tencent_cls = cls(); }), ""},
  };
  for (const auto& tc : cases) {
    // With default options all of these convert, the ones refused below included.
    EXPECT_TRUE(to_vx_config(tc.config)) << tc.error;
    auto got = to_vx_config(tc.config, {.refuse_unbuildable = true});
    if (tc.error.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << tc.error;
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace malvoss::config
