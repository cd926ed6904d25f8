#include "platform/async/doorbell.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <boost/version.hpp>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace malvoss::platform {
namespace {
// What the doorbell's wait "reads": nothing (see below).
struct RingSeen {
  boost::asio::mutable_buffer room;
  const boost::asio::mutable_buffer* begin() const noexcept { return &room; }
  const boost::asio::mutable_buffer* end() const noexcept { return &room + 1; }
};
}  // namespace
}  // namespace malvoss::platform

namespace boost::asio::detail {

// The specialisation below copies an internal class of this Asio release.
static_assert(BOOST_VERSION / 100 == 1081, "recheck descriptor_read_op_base against this Boost release");

// Asio's descriptor read for the doorbell's wait, done without reading: it completes when the
// reactor reports the eventfd readable and reports the descriptor exhausted, so the next wait
// is not tried at once but waits for the next readiness event. Asio watches descriptors
// edge-triggered, and every eventfd write raises a new edge whether or not the counter was
// read, so the counter is never read: a ring costs the loop thread no system call besides its
// epoll_wait. The counter grows by one per wake-up and would take centuries to fill.
template <>
class descriptor_read_op_base<malvoss::platform::RingSeen> : public reactor_op {
 public:
  descriptor_read_op_base(const boost::system::error_code& success_ec, int, const malvoss::platform::RingSeen&,
                          func_type complete_func)
      : reactor_op(success_ec, &descriptor_read_op_base::do_perform, complete_func) {}

  static status do_perform(reactor_op*) { return done_and_exhausted; }
};

}  // namespace boost::asio::detail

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
    // A read (RingSeen) rather than a wait: a wait re-arms with an epoll_ctl.
    sd.async_read_some(RingSeen{boost::asio::buffer(&room, sizeof room)},
                       [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                         if (ec) return;
                         // Armed again before the flag drops, so no later ring is missed.
                         self->arm();
                         // The first wait completes at once, with no ring.
                         if (self->shared->rung.load(std::memory_order_acquire)) self->shared->run();
                       });
  }

  boost::asio::posix::stream_descriptor sd;  // a duplicate of the doorbell's descriptor
  std::shared_ptr<Shared> shared;
  char room = 0;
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
  (void)!::write(fd_, &one, sizeof one);  // fails only with the counter full (see RingSeen)
}

}  // namespace malvoss::platform
