/*
 * Makes a throwaway CA and a leaf certificate signed by it, by running the openssl program in a
 * fresh temporary directory. The commands run in order and the first failure ends the work, which
 * also removes the directory. The result owns the directory, so the returned paths last only as
 * long as it does.
 */
#include "testing/test_certs.hpp"

#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/process/process.hpp"

namespace malvoss::testing {

platform::Result<TestCerts> make_test_certs(std::string_view name) {
  auto dir = TempDir::create(std::string(name));
  if (!dir) return platform::fail(dir.error());
  ::chmod(dir->path().c_str(), 0755);
  const std::string d = dir->path().string();
  auto run = [](std::vector<std::string> args) -> platform::Status {
    auto p = platform::Process::start(platform::Context::background(), {.program = "openssl", .args = std::move(args)});
    if (!p) return platform::fail(platform::Error::make("openssl is needed: " + p.error().message()));
    return p->wait();
  };
  // Each step feeds the next: the CA key and certificate, then the leaf's key and request, then
  // the signing, which reads all of these except the leaf key.
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key",
       "-out", d + "/ca.pem", "-days", "1", "-subj", "/CN=malvoss test CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/leaf.key", "-out",
       d + "/leaf.csr", "-subj", "/CN=malvoss.test"},
      {"x509", "-req", "-in", d + "/leaf.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key", "-set_serial", "2",
       "-days", "1", "-extfile", d + "/ext.cnf", "-out", d + "/leaf.pem"},
  };
  // The signing step reads this through -extfile, so it must be written before the loop.
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:malvoss.test,IP:127.0.0.1\n";
  for (const auto& step : steps) {
    if (auto st = run(step); !st) return platform::fail(st.error());
  }
  for (const char* f : {"/leaf.key", "/leaf.pem"}) ::chmod((d + f).c_str(), 0644);
  return TestCerts{std::move(*dir), d + "/ca.pem", d + "/leaf.pem", d + "/leaf.key"};
}

}  // namespace malvoss::testing
