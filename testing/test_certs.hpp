// A certificate authority of the test's own and a server certificate it signed, for TLS
// listeners on loopback (nginx) that clients trust through `ca` alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "testing/tempdir.hpp"

namespace malvoss::testing {

struct TestCerts {
  TempDir dir;      // holds the files; readable by a server running as another user
  std::string ca;   // the CA certificate (PEM)
  std::string cert; // the server certificate for "malvoss.test" and 127.0.0.1
  std::string key;  // its key
};

// Made with the openssl program; fails when it is missing or fails.
platform::Result<TestCerts> make_test_certs(std::string_view name = "tls");

}  // namespace malvoss::testing
