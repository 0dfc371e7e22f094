/*
 * Checks how the end of a context travels: down from parent to children, to registered callbacks
 * and to sleeping or waiting threads, but not up to parents or across to siblings. Err() then says
 * whether a cancel or a deadline was the cause. The two stress tests repeat the same rules with
 * the cancel on another thread, racing the removal of callbacks and the making of children.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithCancel(child);
  auto sibling = Context::WithCancel(root);

  child->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_TRUE(grandchild->Err().Is(ErrCanceled));
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());

  root->Cancel();
  root->Cancel();  // idempotent
  EXPECT_TRUE(sibling->Done());
  EXPECT_EQ(sibling->Err().Message(), "context canceled");
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(ContextTest, ChildOfEndedParentIsEndedAtOnce) {
  auto root = Context::WithCancel(Context::Background());
  root->Cancel();
  EXPECT_TRUE(Context::WithCancel(root)->Done());
}

TEST(ContextTest, DeadlineFiresCallbacksAndPropagates) {
  auto ctx = Context::WithTimeout(Context::Background(), 30ms);
  // Atomic because the deadline can run the callback on another thread while this one waits.
  std::atomic<bool> fired{false};
  // Callbacks run in registration order: the child ends after this one ran.
  auto reg = ctx->OnDone([&] { fired = true; });
  auto child = Context::WithCancel(ctx);
  child->Wait();
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(child->Err().Is(ErrDeadlineExceeded));
  // The child was given no deadline of its own; the one it reports comes from ctx.
  ASSERT_TRUE(child->Deadline().has_value());
}

TEST(ContextTest, OnDoneAfterEndRunsImmediately) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  bool ran = false;
  // The callback has run by the time OnDone returns, so a plain bool is enough.
  auto reg = ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RemovedRegistrationNeverRuns) {
  auto ctx = Context::WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration lasts as long as reg, so leaving this block takes the callback off before
    // the cancel.
    auto reg = ctx->OnDone([&] { ran = true; });
  }
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = Sleep(ctx, 10s);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled));
  // The bound sits between the 20 ms cancel and the 10 s sleep, so a slow machine still passes but
  // a full sleep does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(Sleep(Context::Background(), 1ms));
}

// Registrations removed while the context is being cancelled on another
// thread must either not run or finish before removal returns: the state they
// touch is freed right after.
TEST(ContextTest, StressCancelRacesRegistrationRemoval) {
  for (int round = 0; round < 300; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto state = std::make_unique<std::atomic<int>>(0);
        auto reg = ctx->OnDone([s = state.get()] { s->fetch_add(1); });
        std::this_thread::yield();
        reg.Reset();
        int seen = state->load();
        // Zero if the removal came before the cancel, one if the callback ran first; both orders
        // are valid.
        EXPECT_LE(seen, 1);
        state.reset();
      });
    }
    auto child = Context::WithCancel(ctx);
    std::thread canceller([&] { ctx->Cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    child->Wait();
  }
}

// Children made while their parent ends on another thread: each still ends,
// and its link to the parent and its timer are set without racing the end.
TEST(ContextTest, StressChildrenMadeWhileTheParentEnds) {
  for (int round = 0; round < 200; ++round) {
    auto parent = Context::WithCancel(Context::Background());
    std::vector<ContextPtr> children;
    std::thread canceller([&] { parent->Cancel(); });
    for (int i = 0; i < 20; ++i) {
      // Odd children get a timer of one hour, far longer than the test, so it is the parent that
      // has to end them.
      children.push_back(i % 2 ? Context::WithTimeout(parent, std::chrono::hours(1))
                               : Context::WithCancel(parent));
    }
    canceller.join();
    // No wait is needed: children linked before the cancel are ended by it, and later ones are
    // ended at creation.
    for (auto& c : children) EXPECT_TRUE(c->Done());
  }
}

}  // namespace
}  // namespace qb::base
