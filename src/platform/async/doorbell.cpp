#include "platform/async/doorbell.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace malvoss::platform {

struct Doorbell::Shared {
  explicit Shared(std::function<void()> fn) : on_ring(std::move(fn)) {}

  // Drops the flag so that the next ring wakes the thread again; acquiring what the ringers
  // did before they found it raised.
  void run() {
    rung.exchange(false, std::memory_order_acq_rel);
    on_ring();
  }

  std::atomic<bool> rung{false};  // a wake-up is on its way and on_ring has not started
  std::function<void()> on_ring;
};

// The wait on the eventfd, kept alive by its own pending handler only: it ends with the
// io_context's handlers, while the doorbell (and its descriptor, which rings write to) may
// outlive the io_context.
struct Doorbell::Wait : std::enable_shared_from_this<Wait> {
  Wait(boost::asio::io_context& io, std::shared_ptr<Shared> s) : sd(io), shared(std::move(s)) {}

  void arm() {
    // A read rather than a wait: a wait re-arms with an epoll_ctl, and the counter must be
    // read anyway for the next write to report readiness.
    sd.async_read_some(boost::asio::buffer(&counter, sizeof counter),
                       [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         if (ec) return;
                         // Armed again before the flag drops, so no later ring is missed.
                         self->arm();
                         self->shared->run();
                       });
  }

  boost::asio::posix::stream_descriptor sd;  // a duplicate of the doorbell's descriptor
  std::shared_ptr<Shared> shared;
  std::uint64_t counter = 0;
};

Doorbell::Doorbell(boost::asio::io_context& io, std::function<void()> on_ring)
    : shared_(std::make_shared<Shared>(std::move(on_ring))), ex_(io.get_executor()) {
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return;
  auto wait = std::make_shared<Wait>(io, shared_);
  boost::system::error_code ec;
  if (const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); dup < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  } else if (wait->sd.assign(dup, ec); ec) {
    ::close(dup);
  }
  if (ec) {
    ::close(std::exchange(fd_, -1));
    return;
  }
  wait->arm();
}

Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}

void Doorbell::ring() noexcept {
  if (shared_->rung.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ < 0) {
    boost::asio::post(ex_, [s = shared_] { s->run(); });
    return;
  }
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);  // fails only with the counter near its limit
}

}  // namespace malvoss::platform
