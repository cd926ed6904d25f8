#include "platform/async/chan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <optional>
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

// The buffer's room grows while values sit in it, some of them past the wrap-around point.
TEST(Chan, BufferedValuesKeepTheirOrderWhileTheBufferGrows) {
  Chan<std::string> ch(20);
  int next_in = 0, next_out = 0;
  auto put = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(ch.try_send(std::to_string(next_in++)));
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(ch.try_recv(), std::to_string(next_out++));
  };
  put(3);
  take(2);
  put(3);  // wraps in the first room of four
  put(12);
  take(10);
  put(8);   // wraps again
  take(14);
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

// recv_all waits for a first value like recv, then takes what is buffered and what blocked
// senders hold, in channel order, up to its limit; it appends to what `out` already holds.
TEST(Chan, RecvAllDrainsWhatIsWaitingInOrder) {
  boost::asio::io_context io;
  Chan<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  std::vector<int> sent;
  for (int v : {3, 4, 5}) {
    spawn(io.get_executor(), [](Chan<int> ch, int v, std::vector<int>* sent) -> Awaitable<void> {
      EXPECT_TRUE(co_await async_send(ch, bg, v));
      sent->push_back(v);
    }(ch, v, &sent), "sender");
    io.poll();
  }
  ASSERT_TRUE(sent.empty());

  std::vector<int> out{0};
  ASSERT_TRUE(ch.recv_all(bg, out, 4));
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
  io.poll();
  EXPECT_EQ(sent, (std::vector<int>{3, 4, 5}));  // every sender whose value moved on is done

  ASSERT_TRUE(ch.close());
  out.clear();
  ASSERT_TRUE(ch.recv_all(bg, out, 10));
  EXPECT_EQ(out, (std::vector<int>{5}));
  auto st = ch.recv_all(bg, out, 10);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrChanClosed));
  EXPECT_EQ(out, (std::vector<int>{5}));

  // Blocks until a value arrives.
  Chan<std::string> empty(4);
  auto got = std::async(std::launch::async, [&] {
    std::vector<std::string> v;
    EXPECT_TRUE(empty.recv_all(bg, v, 8));
    return v;
  });
  std::this_thread::sleep_for(5ms);  // let it block (if not, it still gets the value)
  ASSERT_TRUE(empty.try_send(std::string("x")));
  EXPECT_EQ(got.get(), (std::vector<std::string>{"x"}));
}

// send_all delivers every value once and in order, waking each waiting receiver and waiting
// while the channel is full; on an error the unsent rest is reported as not sent.
TEST(Chan, SendAllDeliversInOrderAndWaitsWhileFull) {
  Chan<int> ch(3);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<int> seen;
    for (auto m = ch.recv(bg); m; m = ch.recv(bg)) seen.push_back(*m);
    return seen;
  });
  std::vector<int> vs(200);
  for (int i = 0; i < 200; ++i) vs[static_cast<std::size_t>(i)] = i;
  ASSERT_TRUE(ch.send_all(bg, vs));
  ch.close();
  auto seen = reader.get();
  ASSERT_EQ(seen.size(), vs.size());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], i);

  // Two receivers blocked on an unbuffered channel each get one of a pair, and both wake.
  Chan<int> rendezvous(0);
  std::vector<std::future<int>> receivers;
  for (int i = 0; i < 2; ++i)
    receivers.push_back(std::async(std::launch::async, [&] { return rendezvous.recv(bg).value(); }));
  std::this_thread::sleep_for(5ms);  // let both block (if not, send_all waits for them)
  std::vector<int> pair{7, 8};
  ASSERT_TRUE(rendezvous.send_all(bg, pair));
  std::vector<int> got{receivers[0].get(), receivers[1].get()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{7, 8}));

  // A full channel whose context ends: the values that fit were sent, the error is the
  // context's; a closed channel refuses with ErrChanClosed.
  // Tried again when the cancel lands before send_all has begun (it then rightly sends nothing).
  Chan<std::string> full(1);
  std::vector<std::string> words;
  std::optional<std::string> first;
  for (int attempt = 0; attempt < 100 && !first; ++attempt) {
    words = {"a", "b", "c"};
    auto [ctx, cancel] = with_cancel(bg);
    auto blocked = std::async(std::launch::async, [&] { return full.send_all(ctx, words); });
    std::this_thread::sleep_for(5ms);
    cancel();
    auto st = blocked.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is(st.error(), ErrCanceled));
    first = full.try_recv();
  }
  EXPECT_EQ(first, "a");
  EXPECT_EQ(full.try_recv(), std::nullopt);
  EXPECT_EQ(words[2], "c");  // not reached
  full.close();
  auto closed = full.send_all(bg, words);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), ErrChanClosed));
}

}  // namespace
}  // namespace malvoss::platform
