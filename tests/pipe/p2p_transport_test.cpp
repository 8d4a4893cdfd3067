// Activation tuples between pipeline ranks over both transports: shared memory between the
// neighbours of a pipeline on one host, Gloo otherwise (VORLEN_SHM_P2P=0, or ranks that are
// not neighbours). The shared-memory rings themselves are tested in one process: messages
// taken out of order, larger than a ring, of the wrong size, and peers that exit or stay
// silent.
#include <gtest/gtest.h>
#include <torch/torch.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/core/shm_p2p.h"
#include "vorlen/pipe/p2p.h"

namespace {

using namespace vorlen::pipe;
namespace ps = vorlen::core::parallel_state;
using vorlen::core::ShmP2P;
using Clock = std::chrono::steady_clock;

// The tuple rank `sender` sends with micro-batch `mb` towards `dir` (+1 next, -1 previous):
// shapes change with every micro-batch; dtypes, grad flags, an empty and an undefined entry,
// and once a tensor larger than a shared-memory ring.
Activations tuple_of(int sender, int mb, int dir) {
  at::Generator g = at::detail::createCPUGenerator(1000 * sender + 10 * mb + (dir > 0 ? 1 : 2));
  Activations t;
  t.push_back(at::randn({2 + mb, 3 + (mb * 7 + sender) % 5}, g).requires_grad_(true));
  t.push_back(at::randn({mb + 1, 4}, g).to(at::kBFloat16).requires_grad_(mb % 2 == 0));
  t.push_back(at::randint(0, 1 << 30, {3 + mb}, g, at::kLong));
  t.push_back(at::rand({2, mb + 1}, g) > 0.5);
  t.emplace_back();
  t.push_back(at::empty({0, 5}));
  if (mb == 2) t.push_back(at::randn({int64_t{3} << 20}, g));  // 12 MB: streams through an 8 MB ring
  return t;
}

void expect_same(const Activations& got, const Activations& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(what + " entry " + std::to_string(i));
    ASSERT_EQ(got[i].defined(), want[i].defined());
    if (!want[i].defined()) continue;
    EXPECT_EQ(got[i].scalar_type(), want[i].scalar_type());
    ASSERT_EQ(got[i].sizes(), want[i].sizes());
    EXPECT_EQ(got[i].requires_grad(), carries_grad(want[i]));
    EXPECT_TRUE(at::equal(got[i].detach(), want[i].detach()));
  }
}

// Over a pipeline of 4 ranks every rank sends 4 tuples to each neighbour (round the ring),
// with their receives posted ahead and completed in reverse order, and one tensor to the
// rank opposite (not a neighbour: Gloo). The same bytes arrive with either transport.
TEST(P2PTransport, TuplesArriveAsSentOverSharedMemoryAndGloo) {
  for (const char* shm : {"1", "0"}) {
    SCOPED_TRACE(std::string("VORLEN_SHM_P2P=") + shm);
    setenv("VORLEN_SHM_P2P", shm, 1);
    vorlen::testing::run_ranks(4, [] {
      ps::initialize_model_parallel(1, 4);
      const auto group = ps::get_pipeline_model_parallel_group();
      const int r = group->rank(), n = group->size();
      const int next = group->ranks()[(r + 1) % n], prev = group->ranks()[(r + n - 1) % n];
      const int opposite = group->ranks()[(r + 2) % n];
      constexpr int kMicroBatches = 4;
      std::vector<TupleRecv> from_prev, from_next;
      for (int mb = 0; mb < kMicroBatches; ++mb) {
        from_prev.push_back(post_tuple_recv(*group, prev, mb, 1));
        from_next.push_back(post_tuple_recv(*group, next, mb, 2));
      }
      std::vector<vorlen::core::PendingWork> sends;
      std::vector<Activations> sent;  // alive until the sends are done
      for (int mb = 0; mb < kMicroBatches; ++mb)
        for (int dir : {1, -1}) {
          sent.push_back(tuple_of(r, mb, dir));
          for (auto& w : send_tuple(*group, sent.back(), dir > 0 ? next : prev, mb, dir > 0 ? 1 : 2))
            sends.push_back(std::move(w));
        }
      at::Tensor mine = at::arange(10 * r, 10 * r + 7, at::kLong), theirs = at::empty({7}, at::kLong);
      auto far_recv = group->irecv(theirs, opposite, 77);
      sends.push_back(group->isend(mine, opposite, 77));
      for (int mb = kMicroBatches - 1; mb >= 0; --mb) {
        const int p = (r + n - 1) % n, q = (r + 1) % n;
        expect_same(complete_tuple_recv(*group, from_next[mb]), tuple_of(q, mb, -1),
                    "from next, mb " + std::to_string(mb));
        expect_same(complete_tuple_recv(*group, from_prev[mb]), tuple_of(p, mb, 1),
                    "from prev, mb " + std::to_string(mb));
      }
      far_recv.wait();
      EXPECT_TRUE(at::equal(theirs, at::arange(10 * ((r + 2) % n), 10 * ((r + 2) % n) + 7, at::kLong)));
      for (auto& w : sends) w.wait();
      ps::get_world_group()->barrier();
    });
  }
  unsetenv("VORLEN_SHM_P2P");
}

// A neighbour that exits fails a receive at once and names it; one that stays silent fails a
// receive, and a send that does not fit its ring, after the group timeout - never a hang.
TEST(P2PTransport, DeadOrSilentPeerFailsInBoundedTime) {
  vorlen::testing::RankOptions o;
  o.collective_timeout_s = 3;
  for (bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "peer exits" : "peer stays silent");
    vorlen::testing::run_ranks(
        2,
        [dies] {
          ps::initialize_model_parallel(1, 2);
          const auto group = ps::get_pipeline_model_parallel_group();
          if (group->rank() == 1) {
            if (!dies) std::this_thread::sleep_for(std::chrono::seconds(12));
            _exit(0);
          }
          at::Tensor t = at::empty({16});
          auto start = Clock::now();
          try {
            group->recv(t, group->ranks()[1], 5);
            ADD_FAILURE() << "the receive returned";
          } catch (const vorlen::CommError& e) {
            EXPECT_NE(std::string(e.what()).find("rank 1"), std::string::npos) << e.what();
          }
          EXPECT_LT(Clock::now() - start, std::chrono::seconds(dies ? 2 : 8));
          if (!dies) {
            // 24 MB towards a receiver that takes nothing: 8 MB fit, the rest waits for room.
            at::Tensor big = at::zeros({int64_t{6} << 20});
            start = Clock::now();
            EXPECT_THROW(group->send(big, group->ranks()[1], 6), vorlen::CommError);
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
          }
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        o);
  }
}

// ---- the rings in one process: two members, the second on a thread ----

std::string segment_name() {
  static int n = 0;
  return "vorlen-test-p2p-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

// Runs f; an exception becomes a test failure (so threads are always joined).
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST(ShmP2P, MessagesOfAnyTagOrderAndSize) {
  const auto timeout = std::chrono::milliseconds(5000);
  const std::string name = segment_name();
  ShmP2P a(name, true, 0, 2, 1 << 16, timeout);
  ShmP2P b(name, false, 1, 2, 1 << 16, timeout);
  a.unlink();
  EXPECT_TRUE(a.connects(1));
  EXPECT_FALSE(a.connects(0));

  // Sent in tag order 1, 2, 3 (3 four times the ring), received 3, 1, 2 with 1 posted late.
  at::Tensor s1 = at::arange(10, at::kInt), s2 = at::empty({0}), s3 = at::randn({64 << 10});
  std::thread sender([&] {
    guarded([&] {
      std::vector<std::shared_ptr<ShmP2P::Request>> r = {a.isend(s1, 1, 1), a.isend(s2, 1, 2), a.isend(s3, 1, 3)};
      for (auto& x : r) a.wait(x);
    });
  });
  at::Tensor r1 = at::empty({10}, at::kInt), r2 = at::empty({0}), r3 = at::empty({64 << 10});
  guarded([&] {
    auto q3 = b.irecv(r3, 0, 3), q2 = b.irecv(r2, 0, 2);
    b.wait(q3);
    auto q1 = b.irecv(r1, 0, 1);
    b.wait(q1);
    b.wait(q2);
  });
  sender.join();
  EXPECT_TRUE(at::equal(r1, s1));
  EXPECT_TRUE(at::equal(r3, s3));

  // A message four rings long that starts arriving before its receive is posted (a receive of
  // a later message reads its first records aside) still reaches that receive.
  at::Tensor s20 = at::randn({64 << 10}), s21 = at::arange(5, at::kLong);
  std::thread later([&] {
    guarded([&] {
      auto x = a.isend(s20, 1, 20), y = a.isend(s21, 1, 21);
      a.wait(x);
      a.wait(y);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  at::Tensor r20 = at::empty({64 << 10}), r21 = at::empty({5}, at::kLong);
  guarded([&] {
    auto q21 = b.irecv(r21, 0, 21);
    auto q20 = b.irecv(r20, 0, 20);
    b.wait(q21);
    b.wait(q20);
  });
  later.join();
  EXPECT_TRUE(at::equal(r20, s20));
  EXPECT_TRUE(at::equal(r21, s21));

  // A receive of the wrong size fails naming both sizes; the ring goes on working.
  at::Tensor small = at::empty({3});
  auto w = a.isend(at::ones({4}), 1, 9);
  auto bad = b.irecv(small, 0, 9);
  try {
    b.wait(bad);
    ADD_FAILURE() << "no error";
  } catch (const vorlen::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("16 bytes"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("12 bytes"), std::string::npos) << e.what();
  }
  a.wait(w);
  auto back = b.isend(at::full({2}, 7.0, at::kDouble), 0, 4);
  at::Tensor got = at::empty({2}, at::kDouble);
  auto q = a.irecv(got, 1, 4);
  a.wait(q);
  b.wait(back);
  EXPECT_TRUE(at::equal(got, at::full({2}, 7.0, at::kDouble)));
}

TEST(ShmP2P, SilentPeerTimesOut) {
  const std::string name = segment_name();
  ShmP2P a(name, true, 0, 3, 1 << 16, std::chrono::milliseconds(300));
  ShmP2P b(name, false, 1, 3, 1 << 16, std::chrono::milliseconds(300));
  a.unlink();
  EXPECT_TRUE(a.connects(1));
  EXPECT_TRUE(a.connects(2));  // round the ring of three
  at::Tensor t = at::empty({4});
  auto r = a.irecv(t, 1, 0);
  const auto start = Clock::now();
  EXPECT_THROW(a.wait(r), vorlen::core::ShmPeerError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // A send larger than the ring: what does not fit waits for room that never comes.
  auto s = b.isend(at::zeros({1 << 16}), 0, 1);
  EXPECT_THROW(b.wait(s), vorlen::core::ShmPeerError);
}

}  // namespace
