#include "platform/async/chan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/async/conc_test_util.hpp"

namespace malvoss::platform {
namespace {

using namespace std::chrono_literals;
using testutil::start;

const Context bg = Context::background();

TEST(Chan, ClosedChannelDrainsThenReportsClosed) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.send(bg, "a"));
  ASSERT_TRUE(ch.try_send(std::string("b")));
  EXPECT_TRUE(ch.close());
  EXPECT_FALSE(ch.close());

  EXPECT_FALSE(ch.try_send(std::string("c")));
  auto sent = ch.send(bg, "c");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(is(sent.error(), ErrChanClosed));

  EXPECT_EQ(ch.recv(bg).value(), "a");
  EXPECT_EQ(ch.try_recv(), "b");
  auto r = ch.recv(bg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrChanClosed));
  EXPECT_EQ(r.error().message(), "channel closed");
  EXPECT_EQ(ch.try_recv(), std::nullopt);
}

TEST(Chan, TrySendNeverWaits) {
  Chan<int> buffered(1);
  int v = 1;
  EXPECT_TRUE(buffered.try_send(std::move(v)));
  int w = 2;
  EXPECT_FALSE(buffered.try_send(std::move(w)));
  EXPECT_EQ(w, 2);  // untouched when refused

  // Unbuffered: only a waiting receiver takes a value.
  Chan<int> rendezvous(0);
  EXPECT_FALSE(rendezvous.try_send(3));
  std::thread receiver([&] { EXPECT_EQ(rendezvous.recv(bg).value(), 4); });
  ASSERT_TRUE(testutil::eventually([&] { return rendezvous.try_send(4); }));
  receiver.join();
}

// Blocked senders and receivers queue in arrival order. A single-threaded io_context, polled
// between spawns, fixes the arrival order.
TEST(Chan, WaitersAreServedInArrivalOrder) {
  boost::asio::io_context io;
  Chan<int> empty(2);
  std::vector<int> got(3, -1);
  for (int i = 0; i < 3; ++i) {
    spawn(io.get_executor(), [](Chan<int> ch, int* out) -> Awaitable<void> {
      *out = (co_await async_recv(ch, bg)).value();
    }(empty, &got[i]), "receiver");
    io.poll();
  }
  for (int v : {10, 11, 12}) ASSERT_TRUE(empty.try_send(std::move(v)));
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12}));

  io.restart();
  Chan<int> full(1);
  ASSERT_TRUE(full.try_send(0));
  std::vector<int> sent;
  for (int v : {1, 2, 3}) {
    spawn(io.get_executor(), [](Chan<int> ch, int v, std::vector<int>* sent) -> Awaitable<void> {
      auto st = co_await async_send(ch, bg, v);
      EXPECT_TRUE(st);
      sent->push_back(v);
    }(full, v, &sent), "sender");
    io.poll();
  }
  EXPECT_TRUE(sent.empty());
  std::vector<int> order;
  for (int i = 1; i <= 4; ++i) {
    order.push_back(full.recv(bg).value());
    io.poll();
    // Each freed slot is refilled by the next sender, which is then done.
    EXPECT_EQ(sent.size(), std::min<std::size_t>(i, 3));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  IoRuntime rt(2);
  Chan<int> empty(1), full(1);
  ASSERT_TRUE(full.try_send(7));

  std::vector<std::future<Status>> waits;
  for (int i = 0; i < 2; ++i) {
    waits.push_back(std::async(std::launch::async, [&] {
      auto r = empty.recv(bg);
      return r ? Status{} : fail(r.error());
    }));
    waits.push_back(std::async(std::launch::async, [&] { return full.send(bg, 8); }));
    waits.push_back(start(rt.executor(), [](Chan<int> ch) -> Awaitable<Status> {
      auto r = co_await async_recv(ch, bg);
      co_return r ? Status{} : fail(r.error());
    }(empty)));
    waits.push_back(start(rt.executor(), async_send(full, bg, 9)));
  }
  std::this_thread::sleep_for(5ms);  // let them block (if not, they still see the close)
  empty.close();
  full.close();
  for (auto& w : waits) {
    auto st = w.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrChanClosed));
  }
  // What was buffered before the close is still delivered.
  EXPECT_EQ(full.recv(bg).value(), 7);
  EXPECT_TRUE(is(full.recv(bg).error(), ErrChanClosed));
}

// Threads and coroutines send and receive on one channel at once. Every value arrives exactly
// once, and each receiver sees every sender's values in the order they were sent.
TEST(Chan, MixedThreadAndCoroutineTraffic) {
  struct Msg {
    int sender;
    int seq;
  };
  constexpr int kSenders = 3, kPerSender = 400;
  using Seen = std::vector<Msg>;

  for (std::size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    IoRuntime rt(3);
    Chan<Msg> ch(capacity);

    auto check_receiver = [](const Seen& seen, std::map<std::pair<int, int>, int>& count) {
      std::map<int, int> last;
      for (auto m : seen) {
        auto [it, fresh] = last.emplace(m.sender, m.seq);
        if (!fresh) {
          EXPECT_LT(it->second, m.seq) << "sender " << m.sender << " reordered";
          it->second = m.seq;
        }
        count[{m.sender, m.seq}]++;
      }
    };

    std::vector<std::future<Seen>> receivers;
    for (int i = 0; i < 2; ++i) {
      receivers.push_back(std::async(std::launch::async, [ch] {
        Seen seen;
        for (auto m = ch.recv(bg); m; m = ch.recv(bg)) seen.push_back(*m);
        return seen;
      }));
      receivers.push_back(start(rt.executor(), [](Chan<Msg> ch) -> Awaitable<Seen> {
        Seen seen;
        for (;;) {
          auto m = co_await async_recv(ch, bg);
          if (!m) break;
          seen.push_back(*m);
        }
        co_return seen;
      }(ch)));
    }

    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.push_back(std::async(std::launch::async, [ch, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.send(bg, Msg{s, i}));
      }));
      senders.push_back(start(rt.executor(), [](Chan<Msg> ch, int s) -> Awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) {
          auto st = co_await async_send(ch, bg, Msg{s, i});
          EXPECT_TRUE(st);
        }
      }(ch, kSenders + s)));
    }
    for (auto& s : senders) s.get();
    ch.close();

    std::map<std::pair<int, int>, int> count;
    for (auto& r : receivers) check_receiver(r.get(), count);
    EXPECT_EQ(count.size(), std::size_t{2 * kSenders * kPerSender});
    for (auto& [msg, n] : count) EXPECT_EQ(n, 1) << msg.first << "/" << msg.second;
  }
}

// try_send hands a value straight to a blocked receiver, thread or coroutine, and wakes it once
// the channel is unlocked; receivers whose wait ends with their context meanwhile must neither
// lose nor duplicate a value that was handed to them.
TEST(Chan, TrySendHandsEveryValueToExactlyOneReceiver) {
  constexpr int kSenders = 3, kPerSender = 500;
  IoRuntime rt(2);
  Chan<int> ch(0);
  auto [quit_ctx, quit] = with_cancel(bg);

  std::vector<std::future<std::vector<int>>> receivers;
  for (int i = 0; i < 2; ++i) {
    receivers.push_back(std::async(std::launch::async, [ch] {
      std::vector<int> seen;
      for (auto m = ch.recv(bg); m; m = ch.recv(bg)) seen.push_back(*m);
      return seen;
    }));
    receivers.push_back(start(rt.executor(), [](Chan<int> ch) -> Awaitable<std::vector<int>> {
      std::vector<int> seen;
      for (auto m = co_await async_recv(ch, bg); m; m = co_await async_recv(ch, bg)) seen.push_back(*m);
      co_return seen;
    }(ch)));
  }
  // One more that leaves when its context ends, halfway through.
  receivers.push_back(std::async(std::launch::async, [ch, ctx = quit_ctx] {
    std::vector<int> seen;
    for (auto m = ch.recv(ctx); m; m = ch.recv(ctx)) seen.push_back(*m);
    return seen;
  }));

  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        while (!ch.try_send(s * kPerSender + i)) std::this_thread::yield();
        if (sent.fetch_add(1) == kSenders * kPerSender / 2) quit();
      }
    });
  }
  for (auto& t : senders) t.join();
  ch.close();

  std::vector<int> all;
  for (auto& r : receivers) {
    auto seen = r.get();
    all.insert(all.end(), seen.begin(), seen.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), std::size_t{kSenders * kPerSender});
  for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(all[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace malvoss::platform
