/*
 * Runs the file read and write tools against a real directory tree and compares their JSON answers
 * and error texts. The read tests cover line windows, line endings, files that cannot be read,
 * paths leading out of the work directory and the cap on text. The write tests cover reported
 * counts, appending and refusals, and look at the disk afterwards to see what a call changed or
 * left alone.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "tools/node/node_test_util.hpp"
#include "tools/node/node_tools.hpp"
#include "tools/node/paths.hpp"

namespace malvoss::tools::node {
namespace {

namespace fs = std::filesystem;
using test::NodeWorkspace;

// Gives each read test a file of ten lines, each ended by a line feed, so total_lines 10 also
// shows that the last line feed does not open an eleventh line.
class ReadTool : public NodeWorkspace {
 protected:
  void SetUp() override {
    NodeWorkspace::SetUp();
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\n";
    put(run_ + "/ten.txt", ten);
  }
  NodeFileReadTool tool_;
};

TEST_F(ReadTool, Windows) {
  auto all = ok(tool_, R"({"path":"ten.txt"})");
  EXPECT_EQ(all.at("total_lines"), 10);
  EXPECT_EQ(all.at("display_line_count"), 10);
  EXPECT_EQ(all.at("has_more"), false);
  EXPECT_EQ(all.at("shown_start"), 1);
  EXPECT_EQ(all.at("shown_end"), 10);
  EXPECT_EQ(all.at("limit"), 200);
  // Line numbers are right-aligned to six columns before the bar. The text ends with the last
  // line, so a window that shows the whole file gets no "[file has ...]" footer.
  EXPECT_EQ(all.at("display").as_string().ends_with("    10|line10"), true) << all.at("display");

  // The whole answer of a middle window, keys in byte order.
  auto mid = tool_.execute(ctx_, R"({"path":" ten.txt ","offset":3,"limit":2})");
  ASSERT_TRUE(mid) << mid.error().message();
  // In a raw string \n stays a backslash and an n, just as the serialized JSON holds it.
  const std::string numbered = R"(     3|line3\n     4|line4\n\n[file has 10 lines, shown 3-4])";
  EXPECT_EQ(*mid, R"({"content":"line3\nline4","display":")" + numbered +
                      R"(","display_line_count":2,"exists":true,"has_more":true,"limit":2,"numbered_content":")" +
                      numbered +
                      R"(","offset":3,"path":"ten.txt","shown_end":4,"shown_start":3,"total_lines":10})");

  struct Row {
    std::string input;
    std::int64_t offset, limit, shown, shown_end;
    bool has_more;
  } rows[] = {
      {R"({"path":"ten.txt","offset":20})", 20, 200, 0, 0, false},
      {R"({"path":"ten.txt","limit":5000})", 1, 2000, 10, 10, false},
      {R"({"path":"ten.txt","limit":0,"offset":0})", 1, 200, 10, 10, false},
      {R"({"path":"ten.txt","offset":2.7,"limit":1})", 2, 1, 1, 2, true},
      {R"({"path":"ten.txt","offset":10,"limit":5})", 10, 5, 1, 10, false},
  };
  for (const auto& r : rows) {
    auto a = ok(tool_, r.input);
    EXPECT_EQ(a.at("offset"), r.offset) << r.input;
    EXPECT_EQ(a.at("limit"), r.limit) << r.input;
    EXPECT_EQ(a.at("display_line_count"), r.shown) << r.input;
    EXPECT_EQ(a.at("shown_end"), r.shown_end) << r.input;
    EXPECT_EQ(a.at("has_more"), r.has_more) << r.input;
    EXPECT_EQ(a.at("total_lines"), 10) << r.input;
  }
}

TEST_F(ReadTool, LinesAndFileKinds) {
  // The carriage returns before a line feed are all removed, so "b\r\r\n" reads as "b" and "\r\n"
  // as an empty line. "last" has no line feed but still counts, which makes four lines.
  put(run_ + "/crlf.txt", "a\r\nb\r\r\n\r\nlast");
  auto crlf = ok(tool_, R"({"path":"crlf.txt"})");
  EXPECT_EQ(crlf.at("content"), "a\nb\n\nlast");
  EXPECT_EQ(crlf.at("total_lines"), 4);
  put(run_ + "/empty.txt", "");
  auto empty = ok(tool_, R"({"path":"empty.txt"})");
  EXPECT_EQ(empty.at("total_lines"), 0);
  EXPECT_EQ(empty.at("shown_end"), 0);
  EXPECT_EQ(empty.at("has_more"), false);

  fs::create_directories(run_ + "/dir");
  // A directory or a missing file is an answer with exists false, not a failed call; ok() would
  // report a failure otherwise.
  EXPECT_EQ(boost::json::serialize(ok(tool_, R"({"path":"dir"})")),
            R"({"exists":false,"message":"path is not a regular file: dir","path":"dir"})");
  EXPECT_EQ(boost::json::serialize(ok(tool_, R"({"path":"gone.txt"})")),
            R"({"exists":false,"message":"file does not exist: gone.txt","path":"gone.txt"})");

  // A link inside the work dir to a file inside it reads the target.
  fs::create_symlink(run_ + "/ten.txt", run_ + "/alias");
  EXPECT_EQ(ok(tool_, R"({"path":"alias","limit":1})").at("content"), "line1");
}

TEST_F(ReadTool, Refusals) {
  put(ws_ + "/above.txt", "x\n");
  put(out_ + "/secret", "s\n");
  // Both links lie in the work directory and only their targets lie outside it: one beyond the
  // workspace, the other inside the workspace but above the run. The expected errors name the link
  // as asked for, not its target.
  fs::create_symlink(out_ + "/secret", run_ + "/out-link");
  fs::create_symlink(ws_ + "/above.txt", run_ + "/up-link");
  struct Row {
    std::string input;
    std::string error;
  } rows[] = {
      {"", "input is required"},
      {"null", "input is required"},
      {"[1]", "decode tool input: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"path":" "})", "path is required"},
      {R"({"path":7})", "path is required"},
      {R"({"path":"ten.txt","offset":"3"})", "offset must be an integer"},
      {R"({"path":"ten.txt","offset":-1})", "offset must be greater than or equal to 0"},
      {R"({"path":"ten.txt","limit":true})", "limit must be an integer"},
      {R"({"path":"ten.txt","limit":-1})", "limit must be greater than or equal to 0"},
      // Inside the workspace but above the run's work dir.
      {R"({"path":"../above.txt"})", "path is outside work dir: " + ws_ + "/above.txt"},
      {R"({"path":"up-link"})", "path is outside work dir: " + run_ + "/up-link"},
      {R"({"path":"out-link"})", "path is outside work dir: " + run_ + "/out-link"},
      {R"({"path":")" + out_ + R"(/secret"})", "path is outside work dir: " + out_ + "/secret"},
  };
  // A path that is not a string counts as missing, while an offset or limit of the wrong type gets
  // an error of its own; the string "3" is not converted.
  for (const auto& r : rows) {
    EXPECT_EQ(err(tool_, r.input), r.error) << r.input;
    auto v = tool_.validate(r.input);
    // Validation checks the input only; paths are the call's business.
    if (r.error.rfind("path is outside", 0) == 0) {
      EXPECT_TRUE(v) << r.input;
    } else {
      EXPECT_EQ(v.error().message(), r.error) << r.input;
    }
  }
}

TEST_F(ReadTool, WithoutToolContextTheRootIsTheWorkDir) {
  const platform::Context bare = platform::Context::background();
  // Without a tool context, relative paths start at the workspace root, so the same file now needs
  // the "run/" prefix.
  EXPECT_EQ(ok(tool_, R"({"path":"run/ten.txt","limit":1})", &bare).at("content"), "line1");
  EXPECT_EQ(tool_work_dir(bare).value(), ws_);
  ToolContext outside;
  outside.work_dir = out_;
  const platform::Context bad = context_with_tool_context(bare, outside);
  // The work directory itself is refused, so the error names out_ and not the requested "x".
  EXPECT_EQ(err(tool_, R"({"path":"x"})", &bad), "path is outside workspace: " + out_);
}

TEST_F(ReadTool, TextCapBoundsTheAnswer) {
  {
    // The inner block closes the stream, so all the bytes are written out before the tool opens
    // the file.
    std::ofstream f(run_ + "/one-line.txt", std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 20; ++i) f << block;  // 20 MiB, no line feed
  }
  const std::size_t cap = 8 * 1024 * 1024;
  auto res = tool_.execute(ctx_, R"({"path":"one-line.txt"})");
  ASSERT_TRUE(res) << res.error().message();
  // The text appears three times in the answer, each copy up to the cap of 8 MiB. The 4096 bytes
  // leave room for keys, line numbers and the footer.
  EXPECT_LT(res->size(), 3 * cap + 4096);  // content, display, numbered_content
  auto a = boost::json::parse(*res).as_object();
  EXPECT_EQ(a.at("content").as_string().size(), cap);
  // has_more is true although the only line is shown, because the rest of that line was cut. Here
  // it means more text, not more lines.
  EXPECT_EQ(a.at("has_more"), true);
  EXPECT_EQ(a.at("total_lines"), 1);
  EXPECT_EQ(a.at("shown_end"), 1);

  // A small cap cuts a window inside a line, on a character boundary, and counts on.
  NodeFileReadTool small(ReadSettings{.max_text_bytes = 12});
  put(run_ + "/utf8.txt", "abcde\n\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\nlater\n");
  auto cut = ok(small, R"({"path":"utf8.txt"})");
  // "abcde" and its line feed take 6 of the 12 bytes, which leaves room for three of the four
  // two-byte characters.
  EXPECT_EQ(cut.at("content"), "abcde\n\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cut.at("display_line_count"), 2);
  EXPECT_EQ(cut.at("has_more"), true);
  EXPECT_EQ(cut.at("total_lines"), 3);
  EXPECT_EQ(cut.at("display").as_string().ends_with("[file has 3 lines, shown 1-2]"), true);
  // A window that fits exactly is not cut.
  EXPECT_EQ(ok(small, R"({"path":"utf8.txt","offset":3})").at("has_more"), false);
}

class WriteTool : public NodeWorkspace {
 protected:
  NodeFileWriteTool tool_;
};

TEST_F(WriteTool, WritesAndReports) {
  // A last line without a line feed counts, and a final line feed opens no further line: "c" and
  // "\n" are one line each, "a\nb\n" is two. The order of the rows matters, since two.txt is
  // written first with four bytes and then with one, which shows that the old content is replaced.
  struct Row {
    std::string input;
    std::string path;
    std::string content;  // of the file afterwards
    std::int64_t lines, bytes;
  } rows[] = {
      {R"({"path":"empty.txt","content":""})", "empty.txt", "", 0, 0},
      {R"({"path":"two.txt","content":"a\nb\n"})", "two.txt", "a\nb\n", 2, 4},
      {R"({"path":"nl.txt","content":"\n"})", "nl.txt", "\n", 1, 1},
      {R"({"path":"two.txt","content":"c"})", "two.txt", "c", 1, 1},  // overwritten
  };
  for (const auto& r : rows) {
    auto a = ok(tool_, r.input);
    EXPECT_EQ(a.at("line_count"), r.lines) << r.input;
    EXPECT_EQ(a.at("bytes_written"), r.bytes) << r.input;
    EXPECT_EQ(a.at("action"), "written");
    EXPECT_EQ(slurp(run_ + "/" + r.path), r.content) << r.input;
  }
  // The expected mode is 0644: the owner reads and writes, group and others only read.
  EXPECT_EQ(fs::status(run_ + "/two.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Neither new nor new/dir exists yet, so the write has to create both. The answer shows the path
  // without its blanks.
  auto fresh = tool_.execute(ctx_, R"({"path":" new/dir/f.txt ","content":"hello"})");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, R"x({"action":"written","append":false,"bytes_written":5,"line_count":1,)x"
                    R"x("message":"file written: new/dir/f.txt (1 lines)","path":"new/dir/f.txt"})x");
  EXPECT_EQ(slurp(run_ + "/new/dir/f.txt"), "hello");

  // Appending puts nothing between old and new text, so "hello" and " again\n" end up as one line.
  auto more = ok(tool_, R"({"path":"new/dir/f.txt","content":" again\n","append":true})");
  EXPECT_EQ(more.at("action"), "appended");
  EXPECT_EQ(more.at("message"), "file appended: new/dir/f.txt (1 lines)");
  EXPECT_EQ(slurp(run_ + "/new/dir/f.txt"), "hello again\n");
}

TEST_F(WriteTool, Refusals) {
  put(out_ + "/secret", "s");
  fs::create_symlink(out_ + "/secret", run_ + "/out-link");
  // The directory link leads outside while "new" below it does not exist. The check must therefore
  // follow the part of the path that exists, and not give up because the whole path cannot be
  // resolved.
  fs::create_directory_symlink(out_, run_ + "/out-dir");
  // The target of this link is inside the work directory but missing. The write is expected to
  // fail while resolving the link and not to create the target.
  fs::create_symlink(run_ + "/not-there", run_ + "/dangling");
  fs::create_directories(run_ + "/safe");
  struct Row {
    std::string input;
    std::string error;
  } rows[] = {
      {"", "input is required"},
      {R"({"path":"a.txt"})", "content is required"},
      {R"({"path":"a.txt","content":3})", "content is required"},
      {R"({"path":"","content":"x"})", "path is required"},
      {R"({"path":"a.txt","content":"x","append":"true"})", "append must be a boolean"},
      {R"({"path":"../w.txt","content":"x"})", "path is outside work dir: " + ws_ + "/w.txt"},
      {R"({"path":"out-link","content":"x"})", "path is outside work dir: " + run_ + "/out-link"},
      {R"({"path":"out-dir/new/f","content":"x"})", "path is outside work dir: " + run_ + "/out-dir/new/f"},
      {R"({"path":"dangling","content":"x"})",
       "resolve path: resolve path symlinks: lstat " + run_ + "/not-there: no such file or directory"},
  };
  for (const auto& r : rows) EXPECT_EQ(err(tool_, r.input), r.error) << r.input;
  // The error text alone would not show a write made before the refusal, so the link targets are
  // checked on disk as well.
  EXPECT_EQ(slurp(out_ + "/secret"), "s");
  EXPECT_FALSE(fs::exists(out_ + "/new"));
  EXPECT_FALSE(fs::exists(run_ + "/not-there"));

  // The fixture unsets this variable for each test; here it narrows writing to one directory
  // inside the work directory. It is destroyed before the fixture's own guard, so the values are
  // put back in reverse order.
  test::ScopedEnv safe("MALVOSS_WRITE_SAFE_ROOT", run_ + "/safe");
  EXPECT_EQ(err(tool_, R"({"path":"elsewhere/f.txt","content":"x"})"),
            "write denied: path is outside safe root " + run_ + "/safe");
  EXPECT_FALSE(fs::exists(run_ + "/elsewhere"));  // nothing is created before the checks pass
  // The same setting must still let a write through below the given root, or the denial above
  // would prove little.
  EXPECT_EQ(ok(tool_, R"({"path":"safe/f.txt","content":"x"})").at("bytes_written"), 1);
}

}  // namespace
}  // namespace malvoss::tools::node
