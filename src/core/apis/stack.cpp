#include <boost/stacktrace.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/apis/apis.hpp"
#include "platform/text/text.hpp"

namespace malvoss::core::apis {

namespace {

// The source line `n` (1-based) with surrounding white space trimmed, or "???".
std::string source_line(const std::vector<std::string>& lines, std::size_t n) {
  if (n == 0 || n > lines.size()) return "???";
  return std::string(platform::trim_space(lines[n - 1]));
}

// Splits a demangled name at "::" outside brackets.
std::vector<std::string_view> split_scopes(std::string_view name) {
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  out.push_back(name.substr(start));
  return out;
}

}  // namespace

std::string function(std::uintptr_t pc) {
  std::string name = boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc)).name();
  std::string_view n = name;
  // Compiler suffixes (" [clone .cold]") and qualifiers after the parameter list.
  if (auto clone = n.find(" [clone"); clone != std::string_view::npos) n = n.substr(0, clone);
  for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
    while (n.ends_with(q)) n.remove_suffix(q.size());
  }
  if (n.ends_with(")")) {
    int depth = 0;
    for (std::size_t i = n.size(); i-- > 0;) {
      if (n[i] == ')') ++depth;
      if (n[i] == '(' && --depth == 0) {
        n = n.substr(0, i);
        break;
      }
    }
  }
  if (n.empty()) return "???";
  // Namespaces play the part of a package path: drop the leading lower-case scopes and keep the
  // class and the member.
  auto scopes = split_scopes(n);
  std::size_t first = 0;
  while (first + 1 < scopes.size()) {
    std::string_view s = scopes[first];
    const bool scope_like = !s.empty() && (std::islower(static_cast<unsigned char>(s[0])) || s[0] == '(' || s[0] == '_');
    if (!scope_like) break;
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < scopes.size(); ++i) {
    if (i > first) out += "::";
    out += scopes[i];
  }
  return out;
}

std::string stack(int skip) {
  // One more frame for this function itself.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip < 0 ? 0 : skip) + 1, static_cast<std::size_t>(-1));
  std::string out;
  std::vector<std::string> lines;
  std::string last_file;
  for (const auto& frame : st) {
    const auto pc = reinterpret_cast<std::uintptr_t>(frame.address());
    // The frames hold return addresses; the call itself is one byte back.
    const boost::stacktrace::frame call(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(pc ? pc - 1 : 0));
    const std::string file = call.source_file();
    const std::size_t line = call.source_line();
    out += fmt::format("{}:{} (0x{:x})\n", file, line, pc);
    if (file != last_file) {
      std::ifstream in(file, std::ios::binary);
      if (file.empty() || !in) continue;
      lines.clear();
      std::string l;
      while (std::getline(in, l)) lines.push_back(l);
      last_file = file;
    }
    out += fmt::format("\t{}: {}\n", function(pc), source_line(lines, line));
  }
  return out;
}

}  // namespace malvoss::core::apis
