/*
 * Exercises a fixed-capacity list of 64-bit values whose elements are addressed by slot index.
 * Small cases pin eviction, slot reuse, moves and misuse, and a long random run then compares the
 * list with a deque. Most tests read the list through Values, which also checks the structure as
 * it walks, while FaultText turns a thrown Fault into text that can be compared.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "core/fault.h"
#include "core/u64list.h"

namespace agent::core {
namespace {

// Values from front to back, walking the circle; checks both directions agree.
std::vector<uint64_t> Values(const List& l) {
  std::vector<uint64_t> out;
  if (l.IsEmpty()) {
    EXPECT_EQ(l.Front(), List::kNoIdx);
    return out;
  }
  List::IdxType idx = l.Front();
  // The walk starts and ends at the same index, so the body must run before the test. If broken
  // links never lead back to the front, the size bound stops the loop at Cap() + 1 values, and the
  // length check below reports it.
  do {
    out.push_back(l.Get(idx));
    EXPECT_EQ(l.Prev(l.Next(idx)), idx);
    idx = l.Next(idx);
  } while (idx != l.Front() && out.size() <= l.Cap());
  EXPECT_EQ(out.size(), l.Len());
  return out;
}

// Exceptions other than Fault are not caught and so fail the calling test.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Fault& f) {
    return f.what();
  }
  return "no fault";
}

TEST(ListTest, ZeroCapacityIsRefused) {
  EXPECT_EQ(FaultText([] { List l(0); }), "invalid list capacity");
}

TEST(ListTest, CapacityOneForceBackEvictsFront) {
  List l(1);
  List::IdxType a = l.PushBack(10);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0u);
  List::ForceResult r = l.ForceBack(20);
  EXPECT_EQ(r.evicted_idx, a);
  EXPECT_EQ(r.evicted, 10u);
  EXPECT_EQ(r.idx, a);  // the freed slot is the next one reused
  EXPECT_EQ(Values(l), std::vector<uint64_t>{20});
}

TEST(ListTest, ForceBackWithRoomEvictsNothing) {
  List l(3);
  l.PushBack(1);
  List::ForceResult r = l.ForceBack(2);
  // The index is what tells that nothing was evicted, since 0 could also be a stored value.
  EXPECT_EQ(r.evicted_idx, List::kNoIdx);
  EXPECT_EQ(r.evicted, 0u);
  EXPECT_EQ(l.Get(r.idx), 2u);
  EXPECT_EQ(l.SpaceLeft(), 1u);
  l.PushBack(3);
  r = l.ForceBack(4);
  EXPECT_EQ(r.evicted, 1u);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3, 4}));
}

TEST(ListTest, MoveToBackOfFrontOnlyTurnsTheCircle) {
  List l(4);
  List::IdxType a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  auto links = [&] {
    std::vector<List::IdxType> v;
    for (List::IdxType i : {a, b, c}) {
      v.push_back(l.Next(i));
      v.push_back(l.Prev(i));
    }
    return v;
  };
  auto before = links();
  // In a circle the front already follows the back, so only the choice of front changes: 1 2 3
  // becomes 2 3 1 with every link as before.
  l.MoveToBack(a);
  EXPECT_EQ(links(), before);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(l.Back(), a);
  l.MoveToBack(a);  // already the back
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 3, 1}));
  l.MoveToBack(c);  // a middle element is relinked
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{2, 1, 3}));
}

TEST(ListTest, RemoveOnlyElementEmptiesListAndSlotBecomesInvalid) {
  List l(2);
  List::IdxType a = l.PushBack(7);
  EXPECT_EQ(l.Remove(a), 7u);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), List::kNoIdx);
  EXPECT_EQ(FaultText([&] { l.Get(a); }), "Get with invalid idx");
  EXPECT_EQ(FaultText([&] { l.Remove(a); }), "Remove and item not present");
  EXPECT_EQ(FaultText([&] { l.Get(99); }), "Get with invalid idx");
  EXPECT_EQ(FaultText([&] { l.Remove(List::kNoIdx); }), "Remove and item not present");
  // Only the fault itself is pinned here, not its message.
  EXPECT_NE(FaultText([&] { l.MoveToBack(a); }), "no fault");
}

TEST(ListTest, RemovedSlotIsReusedFirstAndFrontAdvances) {
  List l(3);
  List::IdxType a = l.PushBack(1), b = l.PushBack(2);
  l.PushBack(3);
  EXPECT_EQ(l.Remove(b), 2u);
  EXPECT_EQ(l.PushBack(4), b);
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_EQ(l.Remove(a), 1u);  // the front
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{3, 4}));
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.SpaceLeft(), 3u);
  EXPECT_EQ(Values(l), std::vector<uint64_t>{});
}

// Pushing onto a full list would write past the arrays: it must fault instead.
TEST(ListTest, PushBackOnFullListFaults) {
  List l(2);
  l.PushBack(1);
  l.PushBack(2);
  EXPECT_THROW(l.PushBack(3), Fault);
  // The refused push must leave the contents unchanged.
  EXPECT_EQ(Values(l), (std::vector<uint64_t>{1, 2}));
}

// Random operations checked against a plain deque model.
TEST(ListTest, MatchesReferenceModelUnderRandomOperations) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  const List::IdxType cap = 16;
  List l(cap);
  std::deque<std::pair<uint64_t, List::IdxType>> model;  // front .. back
  uint64_t next_val = 1;
  for (int step = 0; step < 20000; ++step) {
    // Values 2 and 3, and any draw on an empty model, go to ForceBack. Pushes therefore outnumber
    // removals, and the list fills up often enough to exercise eviction.
    int op = static_cast<int>(rng() % 4);
    if (op == 0 && !model.empty()) {
      size_t k = rng() % model.size();
      auto e = model[k];
      model.erase(model.begin() + static_cast<long>(k));
      ASSERT_EQ(l.Remove(e.second), e.first);
    } else if (op == 1 && !model.empty()) {
      size_t k = rng() % model.size();
      auto e = model[k];
      model.erase(model.begin() + static_cast<long>(k));
      model.push_back(e);
      l.MoveToBack(e.second);
    } else {
      uint64_t v = next_val++;
      List::ForceResult r = l.ForceBack(v);
      // Eviction must happen exactly when the model is full, and must take its front. The model
      // drops that entry before the new one is appended, so it never exceeds the capacity.
      if (model.size() == cap) {
        ASSERT_EQ(r.evicted, model.front().first);
        ASSERT_EQ(r.evicted_idx, model.front().second);
        model.pop_front();
      } else {
        ASSERT_EQ(r.evicted_idx, List::kNoIdx);
      }
      model.emplace_back(v, r.idx);
    }
    ASSERT_EQ(l.Len(), model.size());
    // The length is compared on every step, but the full walk only on every 97th to keep the run
    // short.
    if (step % 97 == 0) {
      std::vector<uint64_t> want;
      for (auto& e : model) want.push_back(e.first);
      ASSERT_EQ(Values(l), want);
    }
  }
}

}  // namespace
}  // namespace agent::core
