/*
 * Builds a configuration from NginxOptions, runs nginx on it as a child process and returns once
 * its ports accept. The http and server texts are pasted in unchanged, so a mistake in them shows
 * up as a failed start. Configuration, pid file, logs and temp paths sit in one temp dir, which
 * the returned object owns together with the process.
 */
#include "testing/nginx_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace malvoss::testing {

using platform::fail;
using platform::Result;

namespace {
constexpr std::chrono::seconds kStartTimeout{30};
}

Result<NginxServer> NginxServer::start(NginxOptions opts) {
  auto exe = find_executable("nginx");
  if (!exe) return fail(wrap(exe.error(), "start nginx (Debian package nginx-light)"));
  auto dir = TempDir::create("nginx");
  if (!dir) return fail(wrap(dir.error(), "start nginx"));
  // Workers run as an unprivileged user when the master is root: they must reach the folder.
  ::chmod(dir->path().c_str(), 0755);
  auto port = free_port();
  if (!port) return fail(wrap(port.error(), "start nginx"));
  // 0 stands for no TLS port; the configuration, the wait loop and tls_port() go by it.
  std::uint16_t tls_port = 0;
  if (!opts.tls_cert.empty()) {
    auto p = free_port();
    if (!p) return fail(wrap(p.error(), "start nginx"));
    tls_port = *p;
  }

  const std::string d = dir->path().string();
  std::ostringstream conf;
  // With "daemon off" the master stays our direct child; otherwise nginx would fork, the first
  // process would exit and pid() would name an ended one. The temp paths are set because the
  // built-in locations may not be writable for this user.
  conf << "daemon off;\n"
       << "worker_processes " << opts.workers << ";\n"
       << "pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/error.log;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log off;\n"
       << "  client_body_temp_path " << d << "/body;\n"
       << "  proxy_temp_path " << d << "/proxy;\n"
       << "  fastcgi_temp_path " << d << "/fastcgi;\n"
       << "  uwsgi_temp_path " << d << "/uwsgi;\n"
       << "  scgi_temp_path " << d << "/scgi;\n"
       << opts.http << "\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << *port << ";\n";
  if (tls_port != 0) {
    conf << "    listen 127.0.0.1:" << tls_port << " ssl;\n"
         << "    ssl_certificate " << opts.tls_cert << ";\n"
         << "    ssl_certificate_key " << opts.tls_key << ";\n";
  }
  // Closes the server block and then http, so the braces inside opts.server must balance.
  conf << opts.server << "\n  }\n}\n";
  const auto conf_path = dir->path() / "nginx.conf";
  {
    std::ofstream out(conf_path);
    out << conf.str();
    if (!out.flush()) return fail(fmt::format("start nginx: write {}", conf_path.string()));
  }

  ChildProcess::Options po{.cwd = dir->path(), .log = dir->path() / "nginx.log"};
  if (!opts.cpus.empty()) {
    auto taskset = find_executable("taskset");
    if (!taskset) return fail(wrap(taskset.error(), "start nginx"));
    // taskset replaces itself with the command after it, so the child's pid is still the nginx
    // master, and the workers inherit the CPU mask. With "4-7" the command begins: taskset -c 4-7
    // nginx -p.
    po.argv = {taskset->string(), "-c", opts.cpus};
  }
  // -e: the error log before the configuration is read (the default under /var/log may be closed to us).
  for (std::string a : {exe->string(), std::string("-p"), d, std::string("-e"), d + "/error.log", std::string("-c"),
                        conf_path.string()})
    po.argv.push_back(std::move(a));
  auto proc = ChildProcess::spawn(std::move(po));
  if (!proc) return fail(wrap(proc.error(), "start nginx"));
  // Without TLS the list is the plain port and 0, and the 0 is skipped. Each port gets its own 30
  // s.
  for (std::uint16_t p : {*port, tls_port}) {
    if (p == 0) continue;
    if (auto ready = wait_for_port(p, kStartTimeout, &*proc); !ready) {
      return fail(wrap(ready.error(), "start nginx"));
    }
  }
  return NginxServer(std::move(*dir), std::move(*proc), *port, tls_port);
}

std::string NginxServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string NginxServer::error_log() const {
  // The file is read afresh on each call; one that is missing or empty gives an empty string.
  std::ifstream in(dir() / "error.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace malvoss::testing
