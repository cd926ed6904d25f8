#include "core/logs/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/logs/behind.hpp"
#include "core/logs/rotating_file.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::core::logs::test {
// A value that counts how often it is formatted.
struct Counted {
  int* n;
};
}  // namespace malvoss::core::logs::test

template <>
struct fmt::formatter<malvoss::core::logs::test::Counted> : fmt::formatter<int> {
  auto format(const malvoss::core::logs::test::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.n, ctx);
  }
};

namespace malvoss::core::logs {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using ::testing::HasSubstr;
using ::testing::Not;

class MemorySink final : public Sink {
 public:
  platform::Status write(std::string_view record) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
    return {};
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string last() const {
    std::lock_guard lock(mu_);
    return lines_.empty() ? std::string() : lines_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

const date::time_zone* zone(std::string_view name) {
  auto z = platform::load_location(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(nullptr);
}

// 2026-12-16T12:41:32.123456Z
platform::TimePoint fixed_time() {
  return platform::from_unix_millis(1797424892123) + 456us;
}

std::string caller_at(int line) { return "logs/logs_test.cpp:" + std::to_string(line); }

// A test's own process-wide logging state: records of standard-output loggers go to `out`.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = environment();
    Environment env = default_environment();
    env.clock = &clock_;
    env.zone = zone("Asia/Shanghai");
    env.stdout_sink = [this] { return out_; };
    set_environment(env);
  }
  void TearDown() override {
    set_environment(saved_);
    set_level(Level::Info);
  }

  platform::ManualClock clock_{fixed_time()};
  std::shared_ptr<MemorySink> out_ = std::make_shared<MemorySink>();
  Environment saved_;
};

TEST_F(LogsTest, RecordLayoutsAreExact) {
  auto mem = std::make_shared<MemorySink>();
  auto shanghai = zone("Asia/Shanghai");
  auto new_york = zone("America/New_York");
  Logger std_logger({Output{Layout::Std, Level::Debug, mem, shanghai}}, clock_);
  Logger access_logger({Output{Layout::Access, Level::Debug, mem, shanghai}}, clock_);
  Logger ny_logger({Output{Layout::Std, Level::Debug, mem, new_york}}, clock_);
  platform::Error err = platform::Error::make("dial: refused");

  struct Case {
    std::string name;
    std::function<int()> log;  // returns the line of the call
    std::string want;
  };
  std::vector<Case> cases = {
      {"std printf-style",
       [&] {
         std_logger.infof("hello {} {}", 42, "x");
         return __LINE__ - 1;
       },
       R"({"lvl":"INFO","ts":"2026-12-16T20:41:32.123+0800","caller":"@","msg":"hello 42 x"})"},
      {"std named, bound and call fields in order",
       [&] {
         std_logger.named("a").named("b").with("module", "m", "logger", "x").warnw(
             "done <&>", "dur", 1500ms, "n", -3, "u", 7u, "ok", true, "err", err, "f", 0.25, "nil", nullptr);
         return __LINE__ - 2;
       },
       R"({"lvl":"WARN","ts":"2026-12-16T20:41:32.123+0800","mod":"a.b","caller":"@","msg":"done <&>",)"
       R"("module":"m","logger":"x","dur":1.5,"n":-3,"u":7,"ok":true,"err":"dial: refused","f":0.25,"nil":null})"},
      {"access layout has reqid and no caller",
       [&] {
         access_logger.named("r-1").with("k", "v").errorw("quoted \"q\"\n", "ms", 10ms);
         return __LINE__ - 1;
       },
       R"({"lvl":"ERROR","ts":"12-16T20:41:32.123","reqid":"r-1","msg":"quoted \"q\"\n","k":"v","ms":0.01})"},
      {"zone west of UTC, time fields in the record's form",
       [&] {
         ny_logger.debugw("t", "at", fixed_time(), "absent", std::optional<platform::Error>());
         return __LINE__ - 1;
       },
       R"({"lvl":"DEBUG","ts":"2026-12-16T07:41:32.123-0500","caller":"@","msg":"t","at":"2026-12-16T07:41:32.123-0500"})"},
      {"other values in Go's %v form",
       [&] {
         std_logger.infow("v", "list", std::vector<int>{1, 2}, "d", 90s);
         return __LINE__ - 1;
       },
       R"({"lvl":"INFO","ts":"2026-12-16T20:41:32.123+0800","caller":"@","msg":"v","list":"[1 2]","d":90})"},
  };
  for (const auto& c : cases) {
    int line = c.log();
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, caller_at(line));
    EXPECT_EQ(mem->last(), want + "\n") << c.name;
  }
}

TEST_F(LogsTest, TextIsCopiedOnlyWhenPlainAtEveryLengthAndPlace) {
  // Plain text is tested many bytes at a time, in overlapping words; a byte that JSON must
  // escape, wherever it falls (first, last, in a word's overlap), must still be escaped, as the
  // JSON layer escapes it, in keys, messages, names, bound and call fields alike.
  auto mem = std::make_shared<MemorySink>();
  Logger access({Output{Layout::Access, Level::Debug, mem, nullptr}}, clock_);
  auto quoted = [](std::string_view s) {
    std::string q;
    platform::json::append_quoted(q, s, false);
    return q;
  };
  const std::string specials[] = {"\"", "\\", "\x1f", "\x7f", "\x80", "\n", "\xe4\xb8\xad", std::string(1, '\0')};
  std::vector<std::string> texts;
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string plain;  // printable ASCII from the space up, quote and backslash left out
    for (std::size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(' ' + (i * 7) % 95);
      plain.push_back(c == '"' || c == '\\' ? 'a' : c);
    }
    texts.push_back(plain);
    for (const auto& sp : specials) {
      for (std::size_t at : {std::size_t{0}, plain.size() / 2, plain.size() - 1, plain.size() >= 8 ? plain.size() - 8 : 0}) {
        std::string t = plain;
        t.replace(at, 1, sp);
        texts.push_back(t);
      }
    }
  }
  for (const auto& t : texts) {
    access.named(t).with(t, t).infow(t, t, t, "n", 1);
    const std::string q = quoted(t);
    const std::string want = R"({"lvl":"INFO","ts":"12-16T12:41:32.123","reqid":)" + q + R"(,"msg":)" + q + "," + q +
                             ":" + q + "," + q + ":" + q + R"(,"n":1})" + "\n";
    ASSERT_EQ(mem->last(), want) << platform::go_quote(t);
  }
}

TEST_F(LogsTest, LongRecordsAndEveryFieldKindInOneRecord) {
  // A record longer than the buffer's first room, with the kinds written through the string
  // (escaped text, floats, durations) between those written in place.
  auto mem = std::make_shared<MemorySink>();
  auto shanghai = zone("Asia/Shanghai");
  Logger std_logger({Output{Layout::Std, Level::Debug, mem, shanghai}}, clock_);
  const std::string long_text(3000, 'x');
  std::string want = R"({"lvl":"INFO","ts":"2026-12-16T20:41:32.123+0800","caller":"@","msg":")" + long_text + "\"";
  auto logger = std_logger.with("b", "bound");
  want += R"(,"b":"bound")";
  const int line = __LINE__ + 1;
  logger.infow(long_text, "f", 0.5, "q", "a\"b", "at", fixed_time(), "d", 250ms, "ok", false, "u", 18446744073709551615u,
               "i", std::int64_t{-9223372036854775807 - 1}, "nil", nullptr, "long", long_text, "t", "v");
  want += R"(,"f":0.5,"q":"a\"b","at":"2026-12-16T20:41:32.123+0800","d":0.25,"ok":false,"u":18446744073709551615,)";
  want += R"("i":-9223372036854775808,"nil":null,"long":")" + long_text + R"(","t":"v"})" + "\n";
  want.replace(want.find('@'), 1, caller_at(line));
  EXPECT_EQ(mem->last(), want);
  // The same call site again, and another one: the caller's text is each call's own.
  logger.infow("again");
  const int other = __LINE__ - 1;
  EXPECT_THAT(mem->last(), HasSubstr("\"caller\":\"" + caller_at(other) + "\""));
}

TEST_F(LogsTest, BoundFieldsKeepEachLayoutsTimes) {
  // Children share their parent's outputs; a bound time is written in each layout's own form,
  // whether it was bound before or after plain fields and names.
  auto std_sink = std::make_shared<MemorySink>();
  auto access_sink = std::make_shared<MemorySink>();
  auto shanghai = zone("Asia/Shanghai");
  Logger both({Output{Layout::Std, Level::Debug, std_sink, shanghai}, Output{Layout::Access, Level::Debug, access_sink, shanghai}},
              clock_);
  Logger parent = both.with("a", "x");
  Logger child = parent.with("at", fixed_time()).named("n").with("b", 1);
  child.infow("m", "c", 2);
  parent.infow("p");
  ASSERT_EQ(std_sink->lines().size(), 2u);
  ASSERT_EQ(access_sink->lines().size(), 2u);
  EXPECT_THAT(std_sink->lines()[0],
              HasSubstr(R"("mod":"n",)" R"("caller":)"));
  EXPECT_THAT(std_sink->lines()[0], HasSubstr(R"("msg":"m","a":"x","at":"2026-12-16T20:41:32.123+0800","b":1,"c":2})"));
  EXPECT_EQ(access_sink->lines()[0],
            R"({"lvl":"INFO","ts":"12-16T20:41:32.123","reqid":"n","msg":"m","a":"x","at":"12-16T20:41:32.123","b":1,"c":2})" "\n");
  EXPECT_EQ(access_sink->lines()[1], R"({"lvl":"INFO","ts":"12-16T20:41:32.123","msg":"p","a":"x"})" "\n");
  EXPECT_TRUE(child.named("").same(child));
  EXPECT_FALSE(child.same(parent));
}

enum class Shade : std::uint8_t { Dark = 3 };

TEST_F(LogsTest, CallFieldsWriteWhatTheirFieldsWould) {
  // A call's values are written straight onto the record; each must read, in both layouts and
  // bound or not, as the Field made for it (make_field) does.
  auto mem = std::make_shared<MemorySink>();
  auto shanghai = zone("Asia/Shanghai");
  Logger both({Output{Layout::Std, Level::Debug, mem, shanghai}, Output{Layout::Access, Level::Debug, mem, shanghai}},
              clock_);
  const auto where = std::source_location::current();
  struct Case {
    std::string name;
    std::function<void()> direct;
    std::function<void()> fields;
  };
  auto one = [&](std::string name, auto v) {
    return Case{name,
                [&both, &where, v] {
                  both.logw(Level::Info, MessageAt("m", where), "k", v, "n", 1);
                  both.with("b", v).logw(Level::Info, MessageAt("m", where));
                },
                [&both, &where, v] {
                  both.log(Level::Info, where, "m", make_fields("k", v, "n", 1));
                  both.with_fields(make_fields("b", v)).log(Level::Info, where, "m");
                }};
  };
  const std::vector<Case> cases = {
      one("enum", Shade::Dark),
      one("char", 'x'),
      one("unsigned short", static_cast<unsigned short>(65535)),
      one("negative", -42),
      one("C string", "c\"s"),
      one("string", std::string("s\n\x01")),
      one("NaN", std::nan("")),
      one("float", 0.1f),
      one("bool", true),
      one("null", nullptr),
      one("duration", 1500ms),
      one("time", fixed_time()),
      one("error", platform::Error::make("boom \"x\"")),
      one("absent error", std::optional<platform::Error>{}),
      one("present error", std::optional<platform::Error>{platform::Error::make("e")}),
      one("rendered", std::vector<int>{1, 2}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t start = mem->lines().size();
    c.fields();
    const std::size_t mid = mem->lines().size();
    c.direct();
    const auto lines = mem->lines();
    ASSERT_EQ(lines.size() - mid, mid - start);
    for (std::size_t i = 0; i < mid - start; ++i) EXPECT_EQ(lines[mid + i], lines[start + i]);
  }
}

TEST_F(LogsTest, LongDerivationChainsOutliveTheirAncestors) {
  // A logger re-derived in a loop, each earlier handle dropped (and the outputs' own logger gone):
  // every field stays, in order, past the point where the chain starts over from its root.
  auto sink = std::make_shared<MemorySink>();
  std::optional<Logger> root(std::in_place, std::vector<Output>{Output{Layout::Access, Level::Debug, sink, nullptr}}, clock_);
  Logger l = root->with("f0", 0);
  root.reset();
  std::string want;
  for (int i = 1; i < 11; ++i) {
    l = l.with("f" + std::to_string(i), i);
    want += ",\"f" + std::to_string(i) + "\":" + std::to_string(i);
  }
  l.infow("m");
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_THAT(sink->lines()[0], HasSubstr(R"("msg":"m","f0":0)" + want + "}"));
}

TEST_F(LogsTest, PublishedDefaultLoggersOutliveEveryHandleAndChild) {
  // The published default's state is no longer counted: handles and children taken and dropped
  // must leave it whole, and children still carry its outputs after another default is published.
  set_level(Level::Debug);
  std::optional<Logger> child;
  for (int i = 0; i < 100; ++i) {
    Logger copy = default_logger();
    Logger derived = copy.with("i", i);
    if (i == 99) child = derived.with("last", true);
  }
  default_logger().infof("still here");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"still here"})"));
  set_level(Level::Info);
  child->infow("child");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"child","i":99,"last":true})"));
}

TEST_F(LogsTest, LevelsGateBeforeAnyFormatting) {
  int formatted = 0;
  auto warn_sink = std::make_shared<MemorySink>();
  auto debug_sink = std::make_shared<MemorySink>();
  Logger only_warn({Output{Layout::Std, Level::Warn, warn_sink, nullptr}}, clock_);
  Logger two({Output{Layout::Std, Level::Warn, warn_sink, nullptr}, Output{Layout::Access, Level::Debug, debug_sink, nullptr}},
             clock_);

  only_warn.infof("{}", Counted{&formatted});
  only_warn.debugw("skip", "k", 1);
  EXPECT_TRUE(warn_sink->lines().empty());
  EXPECT_EQ(formatted, 0);
  only_warn.warnf("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_FALSE(only_warn.enabled(Level::Info));
  EXPECT_TRUE(only_warn.enabled(Level::Error));

  two.infof("to debug only");
  two.errorf("to both");
  ASSERT_EQ(warn_sink->lines().size(), 2u);
  EXPECT_THAT(warn_sink->lines()[1], HasSubstr(R"("lvl":"ERROR")"));
  ASSERT_EQ(debug_sink->lines().size(), 2u);
  EXPECT_THAT(debug_sink->lines()[0], HasSubstr(R"("msg":"to debug only")"));

  Logger none;
  EXPECT_FALSE(none.enabled(Level::Fatal));
  none.errorf("nowhere");  // no outputs, no crash
}

TEST(Level, NamesAndParsing) {
  struct Case {
    std::string_view text;
    Level level;
    std::string_view name;
  };
  for (const Case& c : {Case{"debug", Level::Debug, "DEBUG"}, Case{"", Level::Info, "INFO"}, Case{"Warn", Level::Warn, "WARN"},
                        Case{"ERROR", Level::Error, "ERROR"}, Case{"dPanic", Level::DPanic, "DPANIC"},
                        Case{"panic", Level::Panic, "PANIC"}, Case{"FATAL", Level::Fatal, "FATAL"}}) {
    auto l = parse_level(c.text);
    ASSERT_TRUE(l.has_value()) << c.text;
    EXPECT_EQ(*l, c.level);
    EXPECT_EQ(level_name(c.level), c.name);
  }
  auto bad = parse_level("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(unrecognized level: "verbose")");
}

// Calls queued behind their callers run in order on the logging thread; flush_files() waits
// for them.
TEST_F(LogsTest, BehindTheCallerInOrder) {
  set_level(Level::Info);
  std::mutex mu;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    behind([i, &mu, &threads] {
      infof("line {}", i);
      std::lock_guard lk(mu);
      threads.push_back(std::this_thread::get_id());
    });
  }
  flush_files();
  const auto lines = out_->lines();
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_THAT(lines[static_cast<std::size_t>(i)], HasSubstr("\"msg\":\"line " + std::to_string(i) + "\""));
  std::lock_guard lk(mu);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(LogsTest, DefaultLoggerCallsAndSprint) {
  set_level(Level::Debug);
  infof("n={}", 5);
  int line = __LINE__ - 1;
  EXPECT_EQ(out_->last(),
            R"({"lvl":"INFO","ts":"2026-12-16T20:41:32.123+0800","caller":")" + caller_at(line) + R"(","msg":"n=5"})" "\n");
  warn("a", 1, 2, "b", 1.5, true);
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"a1 2b1.5 true")"));
  debug();
  EXPECT_THAT(out_->last(), HasSubstr(R"("lvl":"DEBUG")"));
  std::string fmt_text = "runtime {}";
  errorf(fmt::runtime(fmt_text), platform::Error::make("cause"));
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"runtime cause")"));
  errorf(fmt::runtime("bad {"));
  EXPECT_THAT(out_->last(), HasSubstr("bad format"));

  set_level(Level::Warn);
  size_t before = out_->lines().size();
  info("hidden");
  debugf("hidden");
  EXPECT_EQ(out_->lines().size(), before);
}

TEST_F(LogsTest, RegistryGetReloadAndSetLevel) {
  LogsConfig cfg;
  cfg.loggers["default"] = {};  // one standard-output output
  ASSERT_TRUE(reload_config("malvoss-server", cfg).has_value());

  // "default" binds module but not logger; it is now the process default.
  EXPECT_TRUE(get("").same(get("default")));
  get("default").infof("from default");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"from default","module":"malvoss-server"})"));

  // A named entry binds module, then logger.
  auto entry = load_entry("tovrin-worker", "db", {});
  ASSERT_TRUE(entry.has_value());
  entry->logger.infof("q");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"q","module":"tovrin-worker","logger":"db"})"));
  auto no_module = load_entry("-", "db", {});
  ASSERT_TRUE(no_module.has_value());
  no_module->logger.infof("q");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"q","logger":"db"})"));

  // Unknown names give fresh, unregistered children of the default logger.
  Logger a = get("nobody");
  Logger b = get("nobody");
  EXPECT_FALSE(a.same(b));
  a.infof("hi");
  EXPECT_THAT(out_->last(), HasSubstr(R"("mod":"nobody")"));

  // After set_level the default logger and the "default" entry differ.
  set_level(Level::Error);
  EXPECT_FALSE(get("").same(get("default")));
  get("").warnw("dropped");
  get("default").warnw("kept");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"kept")"));
  get("").errorw("plain");
  EXPECT_THAT(out_->last(), Not(HasSubstr("module"))) << "set_level's logger has no bound fields";
}

TEST_F(LogsTest, ConfigurationErrorsNameTheValue) {
  struct Case {
    LogConfig config;
    std::string want;
  };
  LogConfig bad_encoder;
  bad_encoder.encoder = "json";
  LogConfig upper_writer;
  upper_writer.writer = "Console";
  LogConfig cls_without_settings;
  cls_without_settings.writer = "tencentcls";
  std::vector<Case> cases = {
      {bad_encoder, "unsupport logger encoder (json)"},
      {upper_writer, "unsupport logger writer (Console)"},
      {cls_without_settings, "logger output tencentcls requires tencent_cls configuration"},
  };
  for (const auto& c : cases) {
    auto entry = load_entry("m", "x", {LogConfig{}, c.config});
    ASSERT_FALSE(entry.has_value()) << c.want;
    EXPECT_EQ(entry.error().message(), c.want);
  }
  for (std::string_view enc : {"", "std", "default", "access"}) {
    LogConfig ok;
    ok.encoder = std::string(enc);
    EXPECT_TRUE(load_entry("m", "x", {ok}).has_value()) << enc;
  }
}

TEST_F(LogsTest, BadReloadEndsTheProcessAndFatalExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogsConfig cfg;
  LogConfig bad;
  bad.encoder = "xml";
  cfg.loggers["default"] = {LogConfig{}};
  cfg.loggers["svc"] = {bad};
  EXPECT_EXIT((void)reload_config("m", cfg), ::testing::ExitedWithCode(1), "unsupport logger encoder \\(xml\\)");

  EXPECT_EXIT(
      {
        Environment env = environment();
        env.stdout_sink = [] { return std::make_shared<FdSink>(STDERR_FILENO, false); };
        set_environment(env);
        set_level(Level::Info);
        fatalf("cannot start: {}", "port in use");
      },
      ::testing::ExitedWithCode(1), R"("lvl":"FATAL".*"msg":"cannot start: port in use")");
}

TEST_F(LogsTest, FatalRecordReachesTheFileBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must write where the parent looks
  auto dir = testing::TempDir::create("fatal");
  ASSERT_TRUE(dir.has_value());
  std::string path = (*dir / "app.log").string();
  EXPECT_EXIT(
      {
        RotatingFileSettings s;
        s.filename = path;
        Logger logger({Output{Layout::Std, Level::Info, std::make_shared<RotatingFile>(s), nullptr}}, clock_);
        for (int i = 0; i < 1000; ++i) logger.infof("filler {}", i);
        logger.fatalf("last words");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::string line, last;
  int lines = 0;
  while (std::getline(in, line)) {
    last = line;
    ++lines;
  }
  EXPECT_EQ(lines, 1001);
  EXPECT_THAT(last, HasSubstr(R"("lvl":"FATAL")"));
}

TEST(FdSinkTest, RecordsFromManyThreadsStayWhole) {
  // Short records go side by side; long ones (more than a pipe holds, so the kernel takes them in
  // parts) must still come out unbroken among them.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sink = std::make_unique<FdSink>(fds[1], true);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  });
  auto record = [](int thread, int i) {
    const size_t body = i % 50 == 0 ? 100000 : 200;
    return fmt::format("{}-{}:", thread, i) + std::string(body, static_cast<char>('a' + thread)) + "\n";
  };
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 400; ++i) ASSERT_TRUE(sink->write(record(t, i)));
      });
    }
    for (auto& w : writers) w.join();
  }
  sink.reset();  // closes the write end: the reader sees the end
  reader.join();
  std::set<std::string> want;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 400; ++i) want.insert(record(t, i));
  }
  std::set<std::string> lines;
  for (size_t at = 0; at < got.size();) {
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(at, end + 1 - at);
    EXPECT_TRUE(want.contains(line)) << "broken record starting " << line.substr(0, 40);
    lines.insert(std::move(line));
    at = end + 1;
  }
  EXPECT_EQ(lines, want);
}

// Two sinks on one pipe, as two loggers' standard outputs, written behind by four threads whose
// records alternate between the sinks: each thread's records must come out whole and in the
// order it wrote them. Ends the process: 0 when they do.
[[noreturn]] void write_behind_in_order() {
  write_fds_behind();
  int fds[2];
  if (::pipe(fds) != 0) std::_Exit(2);
  auto a = std::make_unique<FdSink>(::dup(fds[1]), true);
  auto b = std::make_unique<FdSink>(fds[1], true);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  auto record = [](int thread, int i) {
    const size_t body = i % 50 == 0 ? 100000 : 200;
    return fmt::format("{}-{}:", thread, i) + std::string(body, static_cast<char>('a' + thread)) + "\n";
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) (void)(i % 2 ? a : b)->write(record(t, i));
    });
  }
  for (auto& w : writers) w.join();
  a.reset();
  b.reset();  // both write ends closed once what was queued is written
  reader.join();
  int next[4] = {0, 0, 0, 0};
  for (size_t at = 0; at < got.size();) {
    const size_t end = got.find('\n', at);
    const std::string line = got.substr(at, end == std::string::npos ? end : end + 1 - at);
    const int t = line[0] - '0';
    if (t < 0 || t > 3 || line != record(t, next[t])) {
      std::fprintf(stderr, "out of order or broken: %.40s\n", line.c_str());
      std::_Exit(1);
    }
    ++next[t];
    at = end == std::string::npos ? got.size() : end + 1;
  }
  for (int t = 0; t < 4; ++t) {
    if (next[t] != 400) {
      std::fprintf(stderr, "thread %d: %d records\n", t, next[t]);
      std::_Exit(1);
    }
  }
  std::exit(0);
}

// Standard error's sink written behind, with a thousand records queued.
Logger filled_behind() {
  write_fds_behind();
  Logger logger({Output{Layout::Std, Level::Info, std::make_shared<FdSink>(STDERR_FILENO, false), nullptr}},
                platform::system_clock());
  for (int i = 0; i < 1000; ++i) logger.infof("filler {}", i);
  return logger;
}

// A normal exit with the records still queued: they go to a pipe that nobody reads until the
// exit has begun (its first handler lets the reader go), so they are all out only if the exit
// waits for them. The last handler closes the pipe and lets the reader copy the rest to standard
// error, where the check looks.
[[noreturn]] void exit_with_records_queued() {
  static int fds[2];
  if (::pipe(fds) != 0) std::_Exit(2);
  static std::atomic<bool> go{false};
  static auto* reader = new std::thread([] {
    go.wait(false);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      if (::write(STDERR_FILENO, buf, static_cast<size_t>(n)) != n) std::_Exit(3);
    }
  });
  std::atexit([] {
    ::close(fds[1]);
    reader->join();
  });
  write_fds_behind();
  Logger logger({Output{Layout::Std, Level::Info, std::make_shared<FdSink>(fds[1], false), nullptr}},
                platform::system_clock());
  const std::string pad(300, 'x');
  for (int i = 0; i < 1000; ++i) logger.infof("filler {} {}", i, pad);  // far more than the pipe holds
  std::atexit([] {
    go = true;
    go.notify_one();
  });
  std::exit(0);
}

// Each check runs in a child of its own: descriptor writes, once behind, stay so for the process.
TEST(FdSinkTest, RecordsWrittenBehindKeepTheirOrderAndStayWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_behind_in_order(), ::testing::ExitedWithCode(0), "");
}

TEST(FdSinkTest, RecordsWrittenBehindReachTheDescriptorOnEveryExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_records_queued(), ::testing::ExitedWithCode(0), "filler 999 x");
  EXPECT_EXIT(filled_behind().fatalf("last words"), ::testing::ExitedWithCode(1), "filler 999.*last words");
}

TEST_F(LogsTest, ContextLoggers) {
  set_level(Level::Debug);
  using platform::Context;

  // A plain context: the default logger, then the bound fields.
  Context bg = Context::background();
  EXPECT_TRUE(logger_from_context(bg).same(default_logger()));
  Context ctx = with_context_fields(bg, "req_id", "r1");
  info_contextw(ctx, "hello", "n", 1);
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"hello","req_id":"r1","n":1})"));
  Context deeper = with_context_fields(ctx, "run_id", "u2");
  warn_contextf(deeper, "x{}", 1);
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"x1","req_id":"r1","run_id":"u2"})"));

  // set_context_fields on a plain context changes nothing.
  set_context_fields(ctx, "ignored", true);
  debug_contextf(ctx, "same");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"same","req_id":"r1"})"));

  // A request context keeps its logger in the request's store.
  auto store = std::make_shared<platform::RequestStore>();
  Context req = platform::with_request_store(bg, store);
  set_context_fields(req, "req_id", "abc");
  set_context_fields(req, "uin", 7);
  info_contextf(req, "in request");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"in request","req_id":"abc","uin":7})"));
  auto [cancellable, cancel] = platform::with_cancel(req);
  info_contextf(cancellable, "derived");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"derived","req_id":"abc","uin":7})"));

  // A child made with fields is no longer the request context itself.
  Context child = with_context_fields(req, "step", "s");
  set_context_fields(child, "lost", 1);
  info_contextf(child, "child");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"child","req_id":"abc","uin":7,"step":"s"})"));

  // Something other than a logger in the store gives the default logger.
  store->set(kContextLoggerKey, std::string("not a logger"));
  EXPECT_TRUE(logger_from_context(req).same(default_logger()));
}

TEST_F(LogsTest, RequestFieldsWriteTheLinesEagerBindingWould) {
  // A request's fields are kept as given and encoded when a line is written: every line, and
  // every logger derived from the request's, must read as if they had been encoded at binding.
  LogsConfig cfg;
  cfg.loggers["default"] = {LogConfig{.level = Level::Debug}, LogConfig{.encoder = "access", .level = Level::Debug}};
  ASSERT_TRUE(reload_config("malvoss-server", cfg).has_value());
  using platform::Context;
  const std::string id = "r-" + std::string(30, 'x');

  struct Case {
    std::string name;
    std::function<void(const Context&)> bind;  // through set_context_fields
    std::function<Logger(const Logger&)> eager;
  };
  std::vector<Case> cases = {
      {"text outlives its source, then a number",
       [&](const Context& c) {
         std::string source = id;
         set_context_fields(c, "req_id", source);
         source.assign(source.size(), '?');
         set_context_fields(c, "uin", std::uint64_t{7});
       },
       [&](const Logger& l) { return l.with("req_id", id).with("uin", std::uint64_t{7}); }},
      {"escaped, rendered and absent values",
       [](const Context& c) {
         set_context_fields(c, "q\"k", "a\\b\n", "list", std::vector<int>{1, 2}, "err", std::optional<platform::Error>{},
                            "f", 0.25, "ok", true, "nil", nullptr, "d", 1500ms);
       },
       [](const Logger& l) {
         return l.with("q\"k", "a\\b\n", "list", std::vector<int>{1, 2}, "err", std::optional<platform::Error>{}, "f",
                       0.25, "ok", true, "nil", nullptr, "d", 1500ms);
       }},
      {"a time in each layout's own form, then more",
       [](const Context& c) {
         set_context_fields(c, "at", fixed_time());
         set_context_fields(c, "n", -3);
       },
       [](const Logger& l) { return l.with("at", fixed_time()).with("n", -3); }},
  };
  const auto where = std::source_location::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<platform::RequestStore>();
    const Context req = platform::with_request_store(Context::background(), store);
    c.bind(req);
    const Logger eager = c.eager(default_logger());
    // The request's logger, a child derived from it, and a named one: each against the same
    // logger bound eagerly, line for line in both layouts.
    const std::vector<std::pair<Logger, Logger>> pairs = {
        {logger_from_context(req), eager},
        {logger_from_context(with_context_fields(req, "step", "s")), eager.with("step", "s")},
        {logger_from_context(req).named("n"), eager.named("n")},
    };
    for (const auto& [got, want] : pairs) {
      got.log(Level::Info, where, "m", make_fields("c", 2));
      const auto deferred = out_->lines();
      want.log(Level::Info, where, "m", make_fields("c", 2));
      const auto lines = out_->lines();
      ASSERT_EQ(lines.size(), deferred.size() + 2);
      ASSERT_GE(deferred.size(), 2u);
      EXPECT_EQ(deferred[deferred.size() - 2], lines[lines.size() - 2]);
      EXPECT_EQ(deferred.back(), lines.back());
    }
  }
}

TEST_F(LogsTest, RequestFieldsKeepTheLoggerOfTheirBinding) {
  // Fields bound before a level change or a reload are written by the logger they were bound
  // to (its outputs and level), as an eagerly derived child would be; a new request takes the
  // new default.
  set_level(Level::Debug);
  using platform::Context;
  auto store = std::make_shared<platform::RequestStore>();
  const Context req = platform::with_request_store(Context::background(), store);
  set_context_fields(req, "req_id", "abc");

  set_level(Level::Error);
  const std::size_t before = out_->lines().size();
  debugf("dropped");
  EXPECT_EQ(out_->lines().size(), before);
  debug_contextf(req, "kept");
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"kept","req_id":"abc"})"));

  LogsConfig cfg;
  cfg.loggers["default"] = {LogConfig{.encoder = "access"}};
  ASSERT_TRUE(reload_config("malvoss-server", cfg).has_value());
  set_context_fields(req, "uin", 7);
  debug_contextf(req, "after reload");
  EXPECT_THAT(out_->last(), HasSubstr(R"("caller":)"));
  EXPECT_THAT(out_->last(), HasSubstr(R"("msg":"after reload","req_id":"abc","uin":7})"));

  auto fresh_store = std::make_shared<platform::RequestStore>();
  const Context fresh = platform::with_request_store(Context::background(), fresh_store);
  set_context_fields(fresh, "req_id", "new");
  info_contextf(fresh, "fresh");
  EXPECT_EQ(out_->last(),
            R"({"lvl":"INFO","ts":"12-16T20:41:32.123","msg":"fresh","module":"malvoss-server","req_id":"new"})" "\n");
}

}  // namespace
}  // namespace malvoss::core::logs
