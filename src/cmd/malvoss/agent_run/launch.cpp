/*
 * Seeds a workspace root with the built-in guide, and finds a Python runtime beside the running
 * executable to put first on a PATH. The Python part is a chain: executable_dir feeds
 * bundled_python_dir, whose result feeds with_bundled_python. Each link passes "not found" on as
 * an empty string, and an empty folder leaves the environment unchanged.
 */
#include "cmd/malvoss/agent_run/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/paths.hpp"

namespace malvoss::cmd::agent_run {

namespace {

constexpr std::string_view kGuide = R"md(# 工作区约定

这里是 Malvoss 的工作区，请按下面的约定做事。

## 先给结果

- 写作、文案、方案、分析类的请求，直接交付完成的结果，不要先描述计划。
- 用户没有提供材料时，不要为了"熟悉环境"去读文件、列目录或运行命令。
- 需要事实或最新信息时，先用 `websearch` 工具查，再动笔。
- 只在需要改动文件时调用工具：编辑文档、运行脚本、生成 pptx、docx、xlsx 等文件。

## 联网

- 新闻、价格、政策、股票、日程等有时效的信息，一律用 `websearch` 查证，不凭记忆作答。
- 引用时给出链接。

## 交付

- 产出的文件放进 `out/` 目录，用让人一眼看懂的中文文件名。
- 最后用一句话给出结论，并说明产出文件的位置。

## 风格

- 默认用中文回答，简短直接，不用表情符号。
- 用户要代码时才贴代码。
- 不读取工作区以外的路径。
)md";

}  // namespace

std::string_view workspace_guide() { return kGuide; }

platform::Status seed_workspace_agents(std::string_view root) {
  if (root.empty()) return platform::fail("workspace root is empty");
  const std::string path = platform::path::join(root, "AGENTS.md");
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path, even a dangling one, counts as
  // present and is left alone.
  if (::lstat(path.c_str(), &st) == 0) return {};  // a user's own guide is never replaced
  if (errno != ENOENT) return platform::fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
  if (auto w = platform::write_file_atomic(path, kGuide, 0644, false); !w) {
    return platform::fail(platform::wrap(w.error(), fmt::format("write {}", path)));
  }
  return {};
}

std::string executable_dir() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts long targets silently, so a result that fills the buffer
  // may be truncated and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return platform::path::dir(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string bundled_python_dir(std::string_view exe_dir) {
  if (exe_dir.empty()) return {};
  for (std::string dir : {platform::path::join(exe_dir, "python", "bin"),
                          platform::path::join(exe_dir, "resources", "python", "bin")}) {
    const std::string exe = platform::path::join(dir, "python3");
    struct stat st {};
    // stat follows links, so a "python3" that links to a versioned binary is accepted.
    if (::stat(exe.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return dir;
  }
  return {};
}

std::map<std::string, std::string> with_bundled_python(std::map<std::string, std::string> env,
                                                       std::string_view python_dir,
                                                       std::string_view process_path) {
  if (python_dir.empty()) return env;
  std::string current = env["PATH"];
  // An empty PATH counts as unset here: {"PATH": ""} with process path "/usr/bin" gives
  // "<folder>:/usr/bin".
  if (current.empty()) current = std::string(process_path);
  env["PATH"] = std::string(python_dir) + ":" + current;
  return env;
}

}  // namespace malvoss::cmd::agent_run
