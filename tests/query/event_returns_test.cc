/*
 * Checks when, and on which thread, finished query events are freed. ReturnEvents empties the
 * caller's batch into a process-wide store. A producer's BatchScope flush, an idle check or an
 * explicit release then drops the references. Traced events write the id of the freeing thread
 * into a variable of the test, which must outlive them.
 */
#include "query/event_returns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/batch.h"
#include "core/task.h"

namespace agent::query {
namespace {

// Records the thread its last reference was dropped on.
struct TracedEvent : QueryEventRecord {
  explicit TracedEvent(std::thread::id* freed_on) : freed_on_(freed_on) {}
  ~TracedEvent() override { *freed_on_ = std::this_thread::get_id(); }
  std::thread::id* freed_on_;
};

// The store is process-wide: each test starts with it empty.
class EventReturnsTest : public ::testing::Test {
 protected:
  void SetUp() override { ReleaseReturnedEvents(); }
  void TearDown() override { ReleaseReturnedEvents(); }
};

TEST_F(EventReturnsTest, ReleasedByTheNextProducerFlushNotByTheConsumer) {
  std::thread::id freed_on[3];
  std::thread::id producer;
  // Closing a channel is the signal: the waiting Recv returns without a value. The producer thus
  // flushes only after the events were returned.
  core::Chan<core::Empty> returned(1), flushed(1);
  core::Task task("producer", [&] {
    producer = std::this_thread::get_id();
    core::BatchScope scope;
    (void)returned.Recv();
    EXPECT_EQ(ReturnedEventsForTest(), 3u);
    scope.Flush();
    flushed.Close();
  });
  {
    std::vector<QueryEventPtr> done;
    for (auto& f : freed_on) done.push_back(std::make_shared<TracedEvent>(&f));
    ReturnEvents(&done);
    EXPECT_TRUE(done.empty());
  }
  returned.Close();
  (void)flushed.Recv();
  // The join comes before the ids written by the producer are read here.
  task.Join();
  EXPECT_EQ(ReturnedEventsForTest(), 0u);
  for (const auto& f : freed_on) EXPECT_EQ(f, producer);
}

TEST_F(EventReturnsTest, BatchBeyondTheBoundIsReleasedAtOnce) {
  std::thread::id small_freed, big_freed;
  std::vector<QueryEventPtr> done;
  done.push_back(std::make_shared<TracedEvent>(&small_freed));
  ReturnEvents(&done);
  auto big = std::make_shared<TracedEvent>(&big_freed);
  // The text alone is as large as the bound, so together with the small event already held it goes
  // over. Only the new batch is released, on the calling thread.
  big->text.assign(kMaxReturnedBytes, 'x');
  done.push_back(std::move(big));
  ReturnEvents(&done);
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(big_freed, std::this_thread::get_id());
  EXPECT_EQ(ReturnedEventsForTest(), 1u);  // the small one still waits
  // A default id stands for no thread: the destructor has not run yet.
  EXPECT_EQ(small_freed, std::thread::id());
  ReleaseReturnedEvents();
  EXPECT_EQ(small_freed, std::this_thread::get_id());
}

TEST_F(EventReturnsTest, IdleCheckReleasesOnlyWhenNoProducerFlushedSinceTheLastOne) {
  std::thread::id freed_on;
  auto give_back = [&] {
    std::vector<QueryEventPtr> done;
    done.push_back(std::make_shared<TracedEvent>(&freed_on));
    ReturnEvents(&done);
  };
  give_back();  // the first return registers the producers' hook
  core::BatchScope().Flush();
  ReleaseIdleReturns();        // starts the period
  core::BatchScope().Flush();  // a producer passed by (before the events came)
  give_back();
  // The flush after the previous check keeps the event for now; this check opens a new period.
  ReleaseIdleReturns();
  EXPECT_EQ(ReturnedEventsForTest(), 1u);
  ReleaseIdleReturns();  // a whole period without a flush
  EXPECT_EQ(ReturnedEventsForTest(), 0u);
  EXPECT_EQ(freed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace agent::query
