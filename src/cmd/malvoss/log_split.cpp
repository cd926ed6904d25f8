#include "cmd/malvoss/log_split.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace malvoss::cmd {

namespace {

// Longest line told apart; a longer one is passed through to standard output as it comes
// (log records are never that long).
constexpr std::size_t kMaxLine = 16 << 20;

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the reader went away; nothing better to do with the bytes
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

struct Split {
  int real_out = -1;
  int real_err = -1;
  int read_end = -1;
  std::thread copier;
  std::once_flag finished;

  void copy() {
    std::string buf;
    bool passing = false;  // inside an over-long line, already sent to standard output
    char chunk[65536];
    auto emit = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const int fd = is_zap_log_line(line) ? real_err : real_out;
      std::string out(line);
      out += '\n';
      write_all(fd, out.data(), out.size());
    };
    for (;;) {
      const ssize_t n = ::read(read_end, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        if (passing) {
          std::string out(line);
          out += '\n';
          write_all(real_out, out.data(), out.size());
          passing = false;
        } else {
          emit(line);
        }
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        write_all(real_out, buf.data(), buf.size());
        buf.clear();
        passing = true;
      }
    }
    if (passing) {
      write_all(real_out, buf.data(), buf.size());
      write_all(real_out, "\n", 1);
    } else if (!buf.empty()) {
      emit(buf);
    }
    ::close(read_end);
  }

  void finish() {
    std::call_once(finished, [this] {
      std::cout.flush();
      std::fflush(stdout);
      // Putting the real standard output back closes the pipe's write end; the copier then
      // drains what is left and stops.
      ::dup2(real_out, STDOUT_FILENO);
      if (copier.joinable()) copier.join();
      ::close(real_out);
      ::close(real_err);
    });
  }
};

Split* g_split = nullptr;

}  // namespace

bool is_zap_log_line(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  // Members named "lvl" in any letter case are assigned in order (the last one wins), null
  // leaves the value as it was, and any other non-text value fails the whole decode.
  std::string_view lvl;
  for (const auto& kv : v.as_object()) {
    if (!equal_fold_ascii(kv.key(), "lvl") || kv.value().is_null()) continue;
    if (!kv.value().is_string()) return false;
    lvl = kv.value().as_string();
  }
  return !lvl.empty();
}

std::function<void()> redirect_logs_to_stderr(const std::vector<std::string>& args) {
  auto nothing = [] {};
  if (g_split || std::find(args.begin(), args.end(), "--json") == args.end()) return nothing;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nothing;
  auto split = std::make_unique<Split>();
  split->real_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  split->real_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (split->real_out < 0 || split->real_err < 0) {
    for (int fd : {fds[0], fds[1], split->real_out, split->real_err})
      if (fd >= 0) ::close(fd);
    return nothing;
  }
  std::cout.flush();
  std::fflush(stdout);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  split->read_end = fds[0];
  split->copier = std::thread([s = split.get()] { s->copy(); });
  g_split = split.release();  // lives until process exit
  std::atexit([] { g_split->finish(); });
  return [] { g_split->finish(); };
}

}  // namespace malvoss::cmd
