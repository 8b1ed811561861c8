#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/task.h"

namespace agent::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Turns a duration into the absolute deadline that the Until calls take. A negative duration gives
// a deadline that has already passed.
SteadyTime In(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

// Waits (generously) until pred holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // The limit is there only to end a hopeless wait; a condition that holds returns within about a
  // millisecond. pred is not called again once it has returned true, so it may have a side effect
  // such as a successful TrySend.
  auto deadline = In(seconds(20));
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// The channel's queue against std::deque under random pushes, pops and
// removals from the middle, across growth and wrap-around: same values in
// the same order, and every value destroyed exactly once (the values own
// memory, so a double destruction or a leak shows under the sanitizers).
TEST(RingTest, MatchesDequeThroughGrowthWrapAndErase) {
  std::mt19937 rng(7);
  Ring<std::unique_ptr<int>> ring;
  std::deque<int> want;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 10;
    // Phases that favour pushes and then pops, so that the ring fills, grows
    // and wraps many times.
    const bool fill = (step / 500) % 2 == 0;
    if (op < (fill ? 6u : 3u)) {
      ring.push_back(std::make_unique<int>(next));
      want.push_back(next++);
    } else if (op < 9 && !want.empty()) {
      ASSERT_EQ(*ring.front(), want.front());
      ring.pop_front();
      want.pop_front();
    } else if (!want.empty()) {
      const size_t i = rng() % want.size();
      ring.erase(i);
      want.erase(want.begin() + static_cast<std::ptrdiff_t>(i));
    }
    ASSERT_EQ(ring.size(), want.size());
    ASSERT_EQ(ring.empty(), want.empty());
  }
  while (!want.empty()) {
    ASSERT_EQ(*ring.front(), want.front());
    ring.pop_front();
    want.pop_front();
  }
  // Destroying a ring that still holds values frees them.
  for (int i = 0; i < 9; ++i) ring.push_back(std::make_unique<int>(i));
}

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Recv(), 1);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), RecvStatus::kValue);
  EXPECT_EQ(v, 2);
  // Starts out true so that the check below proves RecvUntil clears the flag when it delivers a
  // value.
  bool timed_out = true;
  EXPECT_EQ(ch.RecvUntil(In(seconds(5)), &timed_out), 3);
  EXPECT_FALSE(timed_out);
  // Closing does not discard what was queued: the end of input shows only after 1, 2 and 3 have
  // been taken.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&v), RecvStatus::kClosed);
  EXPECT_EQ(ch.RecvUntil(In(seconds(5)), &timed_out), std::nullopt);
  EXPECT_FALSE(timed_out);  // end of input, not a time-out
  EXPECT_THROW(ch.Send(5), Fault);
  EXPECT_THROW(ch.TrySend(5), Fault);
  EXPECT_THROW(ch.SendFor(5, milliseconds(1)), Fault);
  // Closing twice is a fault. CloseIfOpen is the form for callers that cannot know whether the
  // channel is still open, and it reports false here.
  EXPECT_THROW(ch.Close(), Fault);
  EXPECT_FALSE(ch.CloseIfOpen());
}

TEST(ChanTest, CapacityBoundsWhatFitsWithoutReceiver) {
  for (size_t cap : {0u, 1u, 7u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    EXPECT_EQ(ch.Cap(), cap);
    // Counts the accepted sends. The limit of 100 ends the loop should the channel accept values
    // without bound.
    size_t fitted = 0;
    while (ch.TrySend(static_cast<int>(fitted)) && fitted < 100) ++fitted;
    EXPECT_EQ(fitted, cap);
    EXPECT_EQ(ch.Len(), cap);
    // The channel is full, or has no receiver when cap is 0, so the send gives up after 5 ms.
    EXPECT_FALSE(ch.SendFor(99, milliseconds(5)));
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.Recv(), static_cast<int>(i));
    int v;
    EXPECT_EQ(ch.TryRecv(&v), RecvStatus::kEmpty);  // the timed-out value was not queued
    EXPECT_TRUE(ch.CloseIfOpen());
  }
}

TEST(ChanTest, HandOverReturnsOnlyAfterReceiverTookValue) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  Task t("sender", [&] {
    ch.Send(7);
    sent = true;
  });
  // Gives the sender time to block. If it has not even started by then, sent is still false, so a
  // slow machine cannot fail the next check.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  // Recv may return before the sender has stored its flag, so the flag is checked only after the
  // join.
  t.Join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(ChanTest, TrySendOnHandOverSucceedsWhenReceiverWaits) {
  Chan<int> ch(0);
  std::optional<int> got;
  Task r("receiver", [&] { got = ch.Recv(); });
  // On a capacity of 0 TrySend succeeds only while the receiver is waiting, and that moment is
  // unknown, so it is retried. The first success ends the loop, so 3 is sent once.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(3); }));
  // got is a plain variable written by the task, so it must not be read before the join.
  r.Join();
  EXPECT_EQ(got, 3);
}

TEST(ChanTest, BlockedSenderWaitsForRoom) {
  Chan<int> ch(1);
  ch.Send(1);
  std::atomic<bool> sent{false};
  Task t("sender", [&] {
    ch.Send(2);
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(sent.load());
  // Taking 1 frees the only place. The second Recv gets 2 whether the sender has already queued it
  // or is still about to.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.Join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, TryRecvBatchTakesWhatWaitsInOrderUpToMaxAndFreesSenders) {
  Chan<int> ch(3);
  std::vector<int> got;
  EXPECT_EQ(ch.TryRecvBatch(&got, 8), 0u);
  for (int i = 1; i <= 3; ++i) ch.Send(i);
  // A sender blocked on the full channel must be woken by a batch receive.
  Task t("sender", [&] {
    ch.Send(4);
    ch.Send(5);
  });
  // Takes 1 and 2 and leaves 3 in front. The two freed places are what the sender needs for 4 and
  // 5, which therefore come after 3. Values are appended to got, not written over it.
  EXPECT_EQ(ch.TryRecvBatch(&got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  while (got.size() < 5) ch.TryRecvBatch(&got, 8);
  t.Join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  ch.Close();
  // A closed and drained channel also gives 0, just like an open one that is empty, so the count
  // alone does not tell the two apart.
  EXPECT_EQ(ch.TryRecvBatch(&got, 8), 0u);
}

// A receiver in WaitFill is woken by whichever send brings the channel to
// the fill it asked for (at most the capacity counts), or by the close;
// without either it returns at its deadline with what is queued. The
// deadlines here are far off, so a send that fails to wake it shows as a
// return at the deadline.
TEST(ChanTest, WaitFillWakesAtTheFillOrTheCloseElseAtTheDeadline) {
  using SendFn = std::function<void(Chan<int>&, int)>;
  const std::vector<std::pair<const char*, SendFn>> sends = {
      {"TrySend", [](Chan<int>& ch, int v) { EXPECT_TRUE(ch.TrySend(v)); }},
      {"Send", [](Chan<int>& ch, int v) { ch.Send(v); }},
      {"SendFor", [](Chan<int>& ch, int v) { EXPECT_TRUE(ch.SendFor(v, seconds(20))); }},
      {"TrySendBatch",
       [](Chan<int>& ch, int v) {
         std::vector<int> b{v};
         EXPECT_EQ(ch.TrySendBatch(&b), 0u);
       }},
      {"SendBatch",
       [](Chan<int>& ch, int v) {
         std::vector<int> b{v};
         ch.SendBatch(&b);
       }},
  };
  for (const auto& [name, send] : sends) {
    SCOPED_TRACE(name);
    Chan<int> ch(8);
    const SteadyTime deadline = In(seconds(60));
    size_t got = 0;
    bool before_deadline = false;
    Task r("receiver", [&] {
      got = ch.WaitFill(3, deadline);
      before_deadline = std::chrono::steady_clock::now() < deadline;
    });
    send(ch, 1);
    ASSERT_TRUE(Eventually([&] { return ch.FillWaitedForTest() == 3; }));
    send(ch, 2);
    send(ch, 3);
    r.Join();
    EXPECT_GE(got, 3u);
    EXPECT_TRUE(before_deadline);
  }
  {
    SCOPED_TRACE("a fill above the capacity: woken when full, by a sender that then blocks");
    Chan<int> ch(2);
    size_t got = 0;
    Task r("receiver", [&] { got = ch.WaitFill(100, In(seconds(60))); });
    ASSERT_TRUE(Eventually([&] { return ch.FillWaitedForTest() == 2; }));
    Task s("sender", [&] {
      std::vector<int> b{1, 2, 3, 4};
      ch.SendBatch(&b);
    });
    r.Join();
    EXPECT_EQ(got, 2u);
    std::vector<int> all;
    while (all.size() < 4) ch.TryRecvBatch(&all, 4);
    s.Join();
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4}));
  }
  {
    SCOPED_TRACE("close");
    Chan<int> ch(8);
    ch.Send(1);
    const SteadyTime deadline = In(seconds(60));
    size_t got = 0;
    Task r("receiver", [&] { got = ch.WaitFill(4, deadline); });
    ASSERT_TRUE(Eventually([&] { return ch.FillWaitedForTest() == 4; }));
    ch.Close();
    r.Join();
    EXPECT_EQ(got, 1u);
    EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  }
  {
    SCOPED_TRACE("deadline");
    Chan<int> ch(8);
    ch.Send(1);
    const SteadyTime deadline = In(milliseconds(5));
    EXPECT_EQ(ch.WaitFill(4, deadline), 1u);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_EQ(ch.WaitFill(1, In(seconds(60))), 1u);  // filled already: no wait
  }
}

TEST(ChanTest, BlockedReceiverWakesOnValueAndAllWakeOnClose) {
  Chan<int> ch(2);
  std::atomic<int> values{0}, ends{0};
  std::vector<Task> receivers;
  // Four receivers share two values, so at least two of them are woken by nothing but the close.
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(Go("receiver", [&] {
      while (ch.Recv()) values++;
      ends++;
    }));
  }
  ch.Send(1);
  ch.Send(2);
  ASSERT_TRUE(Eventually([&] { return values.load() == 2; }));
  // Both values are taken and the channel is still open, so no receiver may have seen an end yet.
  EXPECT_EQ(ends.load(), 0);
  ch.Close();
  for (Task& t : receivers) t.Join();
  EXPECT_EQ(ends.load(), 4);
}

TEST(ChanTest, CloseFaultsBlockedSenders) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    // Fills the only place, so that Send(2) cannot complete with either capacity.
    if (cap == 1) ch.Send(1);
    std::atomic<bool> faulted{false};
    Task t("sender", [&] {
      try {
        ch.Send(2);
      } catch (const Fault&) {
        faulted = true;
      }
    });
    std::this_thread::sleep_for(milliseconds(20));  // let the sender block (either way works)
    ch.Close();
    t.Join();
    EXPECT_TRUE(faulted.load());
    // A sender that faulted did not deliver: only what was queued before drains.
    if (cap == 1) {
      EXPECT_EQ(ch.Recv(), 1);
    }
    EXPECT_EQ(ch.Recv(), std::nullopt);
  }
}

// A batch larger than the channel goes through in order, in pieces, to a
// receiver that selects; a batch cut short by Close delivers its queued
// front and faults; a hand-over channel takes the batch value by value.
TEST(ChanTest, SendBatchKeepsOrderBlocksForRoomAndFaultsOnClose) {
  for (size_t cap : {0u, 1u, 4u, 64u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    // Never gets a value. It makes the receiver wait on two channels, so a batch has to wake a
    // Select and not just a plain Recv.
    Chan<int> other(1);
    std::vector<int> got;
    Task rx("receiver", [&] {
      for (;;) {
        int v = 0;
        bool ok = false;
        int which = Select({RecvCase(ch, &v, &ok), RecvCase(other, &v, &ok)});
        // Index 0 with ok false means that ch is closed and drained, which is the receiver's only
        // way out.
        if (which == 0 && !ok) return;
        if (which == 0) got.push_back(v);
      }
    });
    std::vector<int> batch;
    // 200 values exceed even the largest capacity of 64, so SendBatch has to wait for room in
    // every round.
    for (int i = 0; i < 200; ++i) batch.push_back(i);
    ch.SendBatch(&batch);
    // The batch is emptied by sending, so the same vector can be filled again.
    EXPECT_TRUE(batch.empty());
    batch = {200, 201};
    ch.SendBatch(&batch);
    batch.clear();
    ch.SendBatch(&batch);  // nothing to send: returns at once
    ch.Close();
    rx.Join();
    ASSERT_EQ(got.size(), 202u);
    for (int i = 0; i < 202; ++i) ASSERT_EQ(got[i], i);
  }

  Chan<int> ch(2);
  std::vector<int> batch = {1, 2, 3, 4, 5};
  std::atomic<bool> faulted{false};
  Task tx("sender", [&] {
    try {
      ch.SendBatch(&batch);
    } catch (const Fault&) {
      faulted = true;
    }
  });
  // 1 and 2 are queued and the sender is held up with 3, 4 and 5 still to go.
  ASSERT_TRUE(Eventually([&] { return ch.Len() == 2; }));
  std::this_thread::sleep_for(milliseconds(20));  // the sender waits for room
  EXPECT_FALSE(faulted.load());
  ch.Close();
  tx.Join();
  EXPECT_TRUE(faulted.load());
  // The vector is emptied even when the send faults, so the caller cannot tell from it which
  // values were lost. The receives below show that only 1 and 2 arrived.
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

// A producer that must never wait: what fits is queued in order, the rest
// is dropped and counted, and a receiver blocked in Recv is woken.
TEST(ChanTest, TrySendBatchQueuesWhatFitsAndCountsTheRest) {
  Chan<int> ch(4);
  std::vector<int> batch = {1, 2, 3};
  EXPECT_EQ(ch.TrySendBatch(&batch), 0u);
  EXPECT_TRUE(batch.empty());
  batch = {4, 5, 6};
  EXPECT_EQ(ch.TrySendBatch(&batch), 2u);  // one place left
  EXPECT_TRUE(batch.empty());
  batch = {7};
  EXPECT_EQ(ch.TrySendBatch(&batch), 1u);  // full: returns at once
  for (int want : {1, 2, 3, 4}) EXPECT_EQ(ch.Recv(), want);

  std::optional<int> got;
  Task rx("receiver", [&] { got = ch.Recv(); });
  batch = {8};
  // Until the receiver waits the value may sit in the queue; either way it
  // is delivered once.
  EXPECT_EQ(ch.TrySendBatch(&batch), 0u);
  rx.Join();
  EXPECT_EQ(got, 8);

  Chan<int> handover(0);
  batch = {1, 2};
  // With a capacity of 0 there is no place to queue in, so both values are dropped and counted.
  EXPECT_EQ(handover.TrySendBatch(&batch), 2u);  // nobody waiting

  ch.Close();
  batch = {9};
  EXPECT_THROW(ch.TrySendBatch(&batch), Fault);
  // The batch is emptied here too, although nothing of it was delivered.
  EXPECT_TRUE(batch.empty());
}

// A batch may wait for room until its deadline; a receiver that makes room
// in time gets everything, one that does not costs the rest of the batch.
TEST(ChanTest, SendBatchUntilWaitsForRoomUpToItsDeadline) {
  // Half of the batch fits at once; the rest depends on the receiver making room, which it does
  // long before the 60 seconds are over.
  Chan<int> ch(2);
  std::vector<int> batch = {1, 2, 3, 4};
  std::vector<int> got;
  Task rx("receiver", [&] {
    // Exactly four receives match the four values, so the task ends without the channel being
    // closed.
    for (int i = 0; i < 4; ++i) got.push_back(*ch.Recv());
  });
  EXPECT_EQ(ch.SendBatchUntil(&batch, std::chrono::steady_clock::now() + std::chrono::seconds(60)),
            0u);
  rx.Join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));

  batch = {5, 6, 7};
  // Nobody receives now: 5 and 6 fill the two places, and 7 is dropped after 10 ms, which gives
  // the count of 1.
  EXPECT_EQ(ch.SendBatchUntil(&batch, std::chrono::steady_clock::now() + milliseconds(10)), 1u);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(ch.Recv(), 5);
  EXPECT_EQ(ch.Recv(), 6);
}

TEST(ChanTest, DeadlinesExpire) {
  Chan<int> ch(1);
  bool timed_out = false;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvUntil(In(milliseconds(30)), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  // Only the lower bound is checked. A call may return late on a busy machine, but not before its
  // deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(ch.RecvUntil(In(milliseconds(-5)), &timed_out), std::nullopt);  // already past
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(ch.SendFor(1, milliseconds(0)));  // room: no wait needed
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.SendFor(2, milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(ch.Recv(), 1);
  // The value 2, whose send timed out, must not turn up after the fact.
  EXPECT_EQ(ch.Len(), 0u);
  // A deadline far enough ahead is met by a value arriving meanwhile.
  Task t("late", [&] {
    std::this_thread::sleep_for(milliseconds(10));
    ch.Send(3);
  });
  EXPECT_EQ(ch.RecvUntil(In(seconds(20)), &timed_out), 3);
  EXPECT_FALSE(timed_out);
}

TEST(ChanTest, HandOverSendForWithdrawsValueNobodyTook) {
  Chan<int> ch(0);
  // Nobody takes the value in time, so it has to be withdrawn. Left behind, it would reach the
  // receiver below in place of 2.
  EXPECT_FALSE(ch.SendFor(1, milliseconds(10)));
  int v;
  EXPECT_EQ(ch.TryRecv(&v), RecvStatus::kEmpty);
  std::optional<int> got;
  Task r("receiver", [&] { got = ch.Recv(); });
  EXPECT_TRUE(ch.SendFor(2, seconds(20)));
  r.Join();
  EXPECT_EQ(got, 2);
}

TEST(SelectTest, ReturnsReadyCaseAndHonoursDeadline) {
  Chan<int> a(1), b(1);
  int va = 0, vb = 0;
  bool oka = false, okb = false;
  // Each case names a channel and the places for its value and its ok flag. Select returns the
  // position in this list, and ok tells a value from a closed channel.
  std::vector<RecvCase> cases{RecvCase(a, &va, &oka), RecvCase(b, &vb, &okb)};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SelectFor(cases, milliseconds(30)), kSelectTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  EXPECT_EQ(TrySelect(cases), kSelectTimeout);
  b.Send(5);
  EXPECT_EQ(Select(cases), 1);
  EXPECT_TRUE(okb);
  EXPECT_EQ(vb, 5);
  Task t("closer", [&] {
    std::this_thread::sleep_for(milliseconds(10));
    a.Close();
  });
  // A closed channel counts as ready: the call returns its index with ok false instead of waiting
  // on.
  EXPECT_EQ(Select(cases), 0);
  EXPECT_FALSE(oka);
  // A closed case stays ready.
  EXPECT_EQ(TrySelect({RecvCase(a, &oka)}), 0);
  // A deadline in the past turns the call into a single look. b is open but was emptied above, so
  // the result is a time-out.
  SteadyTime past = In(milliseconds(-1));
  EXPECT_EQ(SelectUntil({RecvCase(b, &vb, &okb)}, past), kSelectTimeout);
}

TEST(SelectTest, WakesForValueFromAnotherTaskAndOnHandOverChannel) {
  Chan<int> a(0), b(4);
  int v = 0;
  bool ok = false;
  // The channel that will get the value is listed second, so the expected index is 1.
  std::vector<RecvCase> cases{RecvCase(b, &v, &ok), RecvCase(a, &v, &ok)};
  std::atomic<bool> sent{false};
  Task t("sender", [&] {
    std::this_thread::sleep_for(milliseconds(10));
    a.Send(9);  // hand-over: returns once the select took it
    sent = true;
  });
  EXPECT_EQ(SelectFor(cases, seconds(20)), 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 9);
  t.Join();
  EXPECT_TRUE(sent.load());
}

TEST(SelectTest, NoReadyCaseStarvesAnother) {
  Chan<int> a(1), b(1), c(1);
  int v;
  bool ok;
  std::vector<RecvCase> cases{RecvCase(a, &v, &ok), RecvCase(b, &v, &ok), RecvCase(c, &v, &ok)};
  Chan<int>* chans[] = {&a, &b, &c};
  for (Chan<int>* ch : chans) ch->Send(0);
  int hits[3] = {0, 0, 0};
  // All three channels are ready in every round. Always taking the first would leave the others at
  // 0; an even choice gives about 1000 hits each, and the bound of 500 leaves room for chance.
  for (int i = 0; i < 3000; ++i) {
    int k = Select(cases);
    ASSERT_GE(k, 0);
    ++hits[k];
    // Cannot block: the select has just emptied this channel's only place, and no other task uses
    // it.
    chans[k]->Send(0);  // always ready again
  }
  for (int k = 0; k < 3; ++k) EXPECT_GT(hits[k], 500) << k;
}

// Many producers and consumers on one channel: every value arrives exactly once.
TEST(ChanStressTest, ManyProducersAndConsumersExactCounts) {
  for (size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    std::mutex mu;
    // One counter per value. Producer p sends p * 2000 + i, so the values 0 to 7999 each occur
    // once; producer 1, for example, covers 2000 to 3999.
    std::vector<int> seen(kProducers * kPerProducer, 0);
    std::vector<Task> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.push_back(Go("consumer", [&] {
        // Each consumer collects on its own and takes the lock once at the end, so the mutex does
        // not serialise the receives under test.
        std::vector<int> mine;
        while (auto v = ch.Recv()) mine.push_back(*v);
        std::lock_guard<std::mutex> l(mu);
        for (int v : mine) seen[static_cast<size_t>(v)]++;
      }));
    }
    {
      std::vector<Task> producers;
      for (int p = 0; p < kProducers; ++p) {
        // p is captured by value because the loop variable changes while the tasks run.
        producers.push_back(Go("producer", [&ch, p] {
          for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
        }));
      }
    }
    // Must come after the producers have finished, since a Send on a closed channel faults. The
    // consumers then drain what is left and see the end.
    ch.Close();
    for (Task& t : consumers) t.Join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
  }
}

// Senders that give up (SendFor, TrySend) must never have their value
// delivered, and values reported sent must be delivered once. A hand-over
// SendFor that timed out used to withdraw the last queued value, which could
// be another sender's.
TEST(ChanStressTest, GivenUpSendsAreNeverDelivered) {
  for (size_t cap : {0u, 2u}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 3000;
    std::vector<std::atomic<int>> sent(kProducers * kPerProducer);
    std::vector<std::atomic<int>> got(kProducers * kPerProducer);
    std::vector<Task> consumers;
    for (int c = 0; c < 2; ++c) {
      // The two consumers use different calls, RecvUntil for c == 0 and SelectFor for the other.
      // Their short waits of 50 microseconds make them come and go, so senders often meet a
      // receiver that is just leaving.
      consumers.push_back(Go("consumer", [&, c] {
        Chan<int> never(1);
        int v = 0, dummy = 0;
        bool ok = false, ok2 = false;
        for (;;) {
          if (c == 0) {
            bool timed_out = false;
            auto r = ch.RecvUntil(In(std::chrono::microseconds(50)), &timed_out);
            if (r) {
              got[static_cast<size_t>(*r)]++;
            } else if (!timed_out) {
              break;  // closed and drained
            }
          } else {
            // On a time-out k matches no case and the loop simply goes round again; never stays
            // empty, so index 0 does not occur.
            int k = SelectFor({RecvCase(never, &dummy, &ok2), RecvCase(ch, &v, &ok)},
                              std::chrono::microseconds(50));
            if (k == 1) {
              if (!ok) break;
              got[static_cast<size_t>(v)]++;
            }
          }
        }
      }));
    }
    {
      std::vector<Task> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.push_back(Go("producer", [&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            int v = p * kPerProducer + i;
            // Even values wait between 0 and 120 microseconds, for example 40 for i = 2 and 20 for
            // i = 8, which is shorter as well as longer than a receiver's wait. Odd values do not
            // wait at all.
            bool ok =
                (i % 2 == 0) ? ch.SendFor(v, std::chrono::microseconds(i % 7 * 20)) : ch.TrySend(v);
            if (ok) sent[static_cast<size_t>(v)]++;
          }
        }));
      }
    }
    ch.Close();
    for (Task& t : consumers) t.Join();
    int delivered = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      // Each value is tried once, so both counters are 0 or both are 1. A difference means that a
      // withdrawn value was delivered, or that one reported as sent was lost or doubled.
      ASSERT_EQ(got[i].load(), sent[i].load()) << "value " << i;
      delivered += got[i].load();
    }
    // Without this the test would also pass if every send had given up.
    EXPECT_GT(delivered, 0);
  }
}

// Consumers selecting over several channels while producers fill them.
TEST(ChanStressTest, SelectAcrossChannelsExactCounts) {
  constexpr int kChans = 3, kPerChan = 3000;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < kChans; ++i) chans.push_back(std::make_unique<Chan<int>>(i));  // caps 0,1,2
  std::atomic<int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<Task> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.push_back(Go("selector", [&] {
      int v[kChans] = {};
      bool ok[kChans] = {};
      // Each consumer keeps its own record of open channels, because both have to see each
      // channel's end for themselves.
      bool open[kChans] = {true, true, true};
      int open_count = kChans;
      while (open_count > 0) {
        // Rebuilt in every round without the closed channels. They stay ready for good, and
        // listing them would return their end again and count it twice.
        std::vector<RecvCase> cases;
        std::vector<int> idx;
        for (int i = 0; i < kChans; ++i) {
          if (open[i]) {
            cases.emplace_back(*chans[static_cast<size_t>(i)], &v[i], &ok[i]);
            idx.push_back(i);
          }
        }
        int k = Select(cases);
        // Select's index refers to the shortened list. With channel 0 closed, idx is {1, 2}, and k
        // = 0 means channel 1.
        int ci = idx[static_cast<size_t>(k)];
        if (!ok[ci]) {
          open[ci] = false;
          --open_count;
          continue;
        }
        sum += v[ci];
        count++;
      }
    }));
  }
  {
    std::vector<Task> producers;
    for (int i = 0; i < kChans; ++i) {
      producers.push_back(Go("producer", [&, i] {
        for (int n = 1; n <= kPerChan; ++n) chans[static_cast<size_t>(i)]->Send(n);
        // Each channel has one producer, which closes it after its own last value, so no Send can
        // meet a closed channel.
        chans[static_cast<size_t>(i)]->Close();
      }));
    }
  }
  for (Task& t : consumers) t.Join();
  EXPECT_EQ(count.load(), kChans * kPerChan);
  // Each channel carries 1 to 3000, so the total is 3 * 3000 * 3001 / 2 = 13504500. Starting with
  // int64_t keeps the whole product in 64 bits.
  EXPECT_EQ(sum.load(), int64_t{kChans} * kPerChan * (kPerChan + 1) / 2);
}

}  // namespace
}  // namespace agent::core
