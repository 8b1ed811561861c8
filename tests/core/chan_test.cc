#include "core/chan.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/task.h"

namespace agent::core {
namespace {

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  ch.Send(1);
  ch.Send(2);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  ch.Close();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_THROW(ch.Send(5), Fault);
  EXPECT_THROW(ch.Close(), Fault);
}

TEST(ChanTest, HandOverReturnsOnlyAfterReceiverTookValue) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  std::atomic<bool> sent{false};
  Task t("sender", [&] {
    ch.Send(7);
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.Join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, SelectReturnsReadyCaseAndHonoursDeadline) {
  Chan<int> a(1), b(1);
  int va = 0, vb = 0;
  bool oka = false, okb = false;
  std::vector<RecvCase> cases{RecvCase(a, &va, &oka), RecvCase(b, &vb, &okb)};
  EXPECT_EQ(SelectFor(cases, std::chrono::milliseconds(10)), kSelectTimeout);
  b.Send(5);
  EXPECT_EQ(Select(cases), 1);
  EXPECT_TRUE(okb);
  EXPECT_EQ(vb, 5);
  Task t("closer", [&] { a.Close(); });
  EXPECT_EQ(Select(cases), 0);
  EXPECT_FALSE(oka);
}

}  // namespace
}  // namespace agent::core
