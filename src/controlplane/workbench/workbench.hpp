// The desktop workbench, embedded from web/workbench/dist and served under "/malvoss/".
#pragma once

#include "platform/httpd/http_server.hpp"
#include "platform/httpd/static_files.hpp"

namespace malvoss::controlplane::workbench {

// The handler over the embedded build.
platform::httpd::Handler handler();
// The handler over a tree holding the build's files at its root; without "index.html" it
// serves the placeholder page.
platform::httpd::Handler handler_for(platform::EmbeddedFs dist);

}  // namespace malvoss::controlplane::workbench
