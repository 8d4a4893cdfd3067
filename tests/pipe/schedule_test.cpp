// Pipeline schedules without ranks: the 1F1B lists against hand-written ones, the rules every
// schedule keeps, a simulation of all ranks' lists against each other, and the transfer plan
// the engine derives from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/pipe/schedule.h"

namespace {

using namespace vorlen::pipe;

std::string join(const std::vector<Step>& steps) {
  std::ostringstream os;
  for (size_t i = 0; i < steps.size(); ++i) os << (i ? " " : "") << steps[i];
  return os.str();
}

// "F0 F1 B0 F2:c1 ..." -> steps (chunk 0 unless a ":cN" suffix names another).
std::vector<Step> parse(const std::string& text) {
  std::istringstream is(text);
  std::vector<Step> steps;
  for (std::string w; is >> w;) {
    const size_t colon = w.find(":c");
    const int m = std::stoi(w.substr(1, colon - 1));
    const int c = colon == std::string::npos ? 0 : std::stoi(w.substr(colon + 2));
    steps.push_back(w[0] == 'F' ? Step::forward(m, c) : Step::backward(m, c));
  }
  return steps;
}

Schedule from_lists(const std::string& name, int micro_batches, const std::vector<std::string>& lists,
                    bool training = true) {
  Schedule s;
  s.name = name;
  s.ranks = static_cast<int>(lists.size());
  s.micro_batches = micro_batches;
  s.training = training;
  for (const auto& l : lists) s.steps.push_back(parse(l));
  return s;
}

// All forwards of every chunk (ascending) then all backwards (chunks descending), V chunks
// per rank: a schedule of another shape than 1F1B, with model chunks.
Schedule all_forward_all_backward(int ranks, int chunks, int micro_batches) {
  Schedule s;
  s.name = "all-forward-all-backward";
  s.ranks = ranks;
  s.chunks = chunks;
  s.micro_batches = micro_batches;
  s.steps.resize(ranks);
  for (int r = 0; r < ranks; ++r) {
    for (int c = 0; c < chunks; ++c)
      for (int m = 0; m < micro_batches; ++m) s.steps[r].push_back(Step::forward(m, c));
    for (int c = chunks - 1; c >= 0; --c)
      for (int m = 0; m < micro_batches; ++m) s.steps[r].push_back(Step::backward(m, c));
  }
  return s;
}

TEST(Schedule, OneFOneBMatchesTextbookLists) {
  struct Case {
    int stages, micro_batches;
    std::vector<std::string> lists;  // stage 0 first
  };
  for (const Case& c : std::vector<Case>{
           {1, 3, {"F0 B0 F1 B1 F2 B2"}},
           {2, 1, {"F0 B0", "F0 B0"}},
           {2, 3, {"F0 F1 B0 F2 B1 B2", "F0 B0 F1 B1 F2 B2"}},
           {3, 4, {"F0 F1 F2 B0 F3 B1 B2 B3", "F0 F1 B0 F2 B1 F3 B2 B3", "F0 B0 F1 B1 F2 B2 F3 B3"}},
           // Fewer micro-batches than stages: the early stages run every forward first.
           {4, 2, {"F0 F1 B0 B1", "F0 F1 B0 B1", "F0 F1 B0 B1", "F0 B0 F1 B1"}},
           {4,
            6,
            {"F0 F1 F2 F3 B0 F4 B1 F5 B2 B3 B4 B5", "F0 F1 F2 B0 F3 B1 F4 B2 F5 B3 B4 B5",
             "F0 F1 B0 F2 B1 F3 B2 F4 B3 F5 B4 B5", "F0 B0 F1 B1 F2 B2 F3 B3 F4 B4 F5 B5"}},
       }) {
    const Schedule s = one_f_one_b(c.stages, c.micro_batches);
    ASSERT_EQ(s.steps.size(), c.lists.size());
    for (int st = 0; st < c.stages; ++st) {
      EXPECT_EQ(join(one_f_one_b_steps(c.stages, st, c.micro_batches)), c.lists[st])
          << "S " << c.stages << " M " << c.micro_batches << " stage " << st;
      EXPECT_EQ(s.steps[st], parse(c.lists[st]));
    }
  }
  EXPECT_EQ(join(forward_only_steps(3, 1, 4)), "F0 F1 F2 F3");
  EXPECT_THROW(one_f_one_b_steps(0, 0, 1), vorlen::ValueError);
  EXPECT_THROW(one_f_one_b_steps(2, 2, 1), vorlen::ValueError);
  EXPECT_THROW(one_f_one_b(2, 0), vorlen::ValueError);
}

// For every small pipeline: forward before backward, at most S - s in flight on stage s, and
// all stages' lists run against each other to the end. With unit forwards and backwards the
// run takes 2 (M + S - 1), forward-only M + S - 1: 1F1B idles no longer than it must.
TEST(Schedule, OneFOneBRunsWithoutDeadlockForEverySmallPipeline) {
  for (int S = 1; S <= 4; ++S)
    for (int M = 1; M <= 8; ++M) {
      SCOPED_TRACE(vorlen::str_cat("S ", S, " M ", M));
      const Schedule train = one_f_one_b(S, M);
      EXPECT_NO_THROW(validate(train));
      for (int s = 0; s < S; ++s) {
        const auto& list = train.steps[s];
        for (int m = 0; m < M; ++m) {
          const auto f = std::find(list.begin(), list.end(), Step::forward(m));
          const auto b = std::find(list.begin(), list.end(), Step::backward(m));
          ASSERT_TRUE(f != list.end() && b != list.end());
          EXPECT_LT(f - list.begin(), b - list.begin()) << "stage " << s << " micro-batch " << m;
        }
        EXPECT_LE(max_in_flight(list), S - s) << "stage " << s;
        EXPECT_EQ(max_in_flight(list), std::min(S - s, M)) << "stage " << s;
      }
      const Simulation sim = simulate(train);
      ASSERT_TRUE(sim.completed) << sim.deadlock;
      EXPECT_DOUBLE_EQ(sim.makespan, 2.0 * (M + S - 1));
      // Backwards twice as long as forwards: the bubble stays S - 1 forward-backward pairs.
      EXPECT_DOUBLE_EQ(simulate(train, 1, 2).makespan, 3.0 * (M + S - 1));
      for (int s = 0; s < S; ++s) EXPECT_NEAR(sim.idle_fraction(s), (S - 1.0) / (M + S - 1.0), 1e-12);

      const Schedule eval = forward_only(S, M);
      EXPECT_NO_THROW(check_schedule(eval));
      EXPECT_DOUBLE_EQ(simulate(eval).makespan, M + S - 1.0);
    }
}

// Interleaved 1F1B: micro-batches in groups of R per chunk, forwards through chunks 0 .. V - 1,
// backwards V - 1 .. 0, (R - r - 1) 2 + (V - 1) R forwards ahead on rank r (at most V M).
TEST(Schedule, InterleavedMatchesTextbookLists) {
  struct Case {
    int ranks, chunks, micro_batches;
    std::vector<std::string> lists;  // rank 0 first
  };
  for (const Case& c : std::vector<Case>{
           {2,
            2,
            4,
            {"F0 F1 F0:c1 F1:c1 F2 B0:c1 F3 B1:c1 F2:c1 B0 F3:c1 B1 B2:c1 B3:c1 B2 B3",
             "F0 F1 F0:c1 B0:c1 F1:c1 B1:c1 F2 B0 F3 B1 F2:c1 B2:c1 F3:c1 B3:c1 B2 B3"}},
           // Warm-up capped at V M: rank 0 runs every forward first.
           {2,
            3,
            2,
            {"F0 F1 F0:c1 F1:c1 F0:c2 F1:c2 B0:c2 B1:c2 B0:c1 B1:c1 B0 B1",
             "F0 F1 F0:c1 F1:c1 F0:c2 B0:c2 F1:c2 B1:c2 B0:c1 B1:c1 B0 B1"}},
           {3,
            2,
            3,
            {"F0 F1 F2 F0:c1 F1:c1 F2:c1 B0:c1 B1:c1 B2:c1 B0 B1 B2",
             "F0 F1 F2 F0:c1 F1:c1 F2:c1 B0:c1 B1:c1 B2:c1 B0 B1 B2",
             "F0 F1 F2 F0:c1 B0:c1 F1:c1 B1:c1 F2:c1 B2:c1 B0 B1 B2"}},
           // One chunk: plain 1F1B.
           {3, 1, 4, {"F0 F1 F2 B0 F3 B1 B2 B3", "F0 F1 B0 F2 B1 F3 B2 B3", "F0 B0 F1 B1 F2 B2 F3 B3"}},
       }) {
    SCOPED_TRACE(vorlen::str_cat("R ", c.ranks, " V ", c.chunks, " M ", c.micro_batches));
    const Schedule s = interleaved_one_f_one_b(c.ranks, c.chunks, c.micro_batches);
    EXPECT_EQ(s.chunks, c.chunks);
    ASSERT_EQ(s.steps.size(), c.lists.size());
    for (int r = 0; r < c.ranks; ++r) {
      EXPECT_EQ(join(interleaved_one_f_one_b_steps(c.ranks, c.chunks, r, c.micro_batches)), c.lists[r]) << "rank " << r;
      EXPECT_EQ(s.steps[r], parse(c.lists[r]));
    }
  }
  EXPECT_EQ(join(interleaved_forward_only_steps(2, 2, 1, 4)), "F0 F1 F0:c1 F1:c1 F2 F3 F2:c1 F3:c1");
  EXPECT_EQ(interleaved_forward_only(2, 1, 3).steps, forward_only(2, 3).steps);
  try {
    interleaved_one_f_one_b(4, 2, 6);
    ADD_FAILURE() << "6 micro-batches accepted over 4 ranks";
  } catch (const vorlen::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("number of micro-batches (6) to be a multiple of the pipeline size (4)"),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(interleaved_forward_only(3, 2, 4), vorlen::ValueError);
  EXPECT_THROW(interleaved_one_f_one_b(2, 0, 2), vorlen::ValueError);
}

// Every small interleaved pipeline runs to the end against itself, and with unit-time steps
// every rank idles exactly (R - 1) / (V M + R - 1) of the step: the bubble of 1F1B over V.
TEST(Schedule, InterleavedRunsWithoutDeadlockForEverySmallPipeline) {
  for (int R = 1; R <= 4; ++R)
    for (int V = 1; V <= 3; ++V)
      for (int M = R; M <= 8; M += R) {
        SCOPED_TRACE(vorlen::str_cat("R ", R, " V ", V, " M ", M));
        const Schedule train = interleaved_one_f_one_b(R, V, M);
        ASSERT_NO_THROW(check_schedule(train));
        const Simulation sim = simulate(train);
        for (int r = 0; r < R; ++r) {
          EXPECT_NEAR(sim.idle_fraction(r), (R - 1.0) / (V * M + R - 1.0), 1e-12) << "rank " << r;
          // Activations kept alive: the warm-up forwards and the one of the steady state.
          EXPECT_LE(max_in_flight(train.steps[r]), std::min(V * M, (R - r - 1) * 2 + (V - 1) * R + 1)) << "rank " << r;
        }
        const Schedule eval = interleaved_forward_only(R, V, M);
        ASSERT_NO_THROW(check_schedule(eval));
        EXPECT_DOUBLE_EQ(simulate(eval).makespan, V * M + R - 1.0);
      }
}

TEST(Schedule, SimulationFindsDeadlocksAndTimesSteps) {
  // Stage 1 wants micro-batch 1 first, which stage 0 sends only after the backward of 0 -
  // which needs stage 1.
  const Schedule crossed = from_lists("crossed", 2, {"F0 B0 F1 B1", "F1 B1 F0 B0"});
  EXPECT_NO_THROW(validate(crossed));
  const Simulation sim = simulate(crossed);
  EXPECT_FALSE(sim.completed);
  EXPECT_EQ(sim.deadlock, "rank 0 at B0 waits for B0 of stage 1; rank 1 at F1 waits for F1 of stage 0");
  try {
    check_schedule(crossed);
    ADD_FAILURE() << "a deadlocking schedule passed";
  } catch (const vorlen::AssertionError& e) {
    EXPECT_NE(std::string(e.what()).find("'crossed' deadlocks: rank 0 at B0"), std::string::npos) << e.what();
  }

  // Start times: S = 2, M = 2, forward 1, backward 2.
  const Simulation timed = simulate(one_f_one_b(2, 2), 1, 2);
  ASSERT_TRUE(timed.completed);
  // stage 0: F0 F1 B0 B1; stage 1: F0 B0 F1 B1
  EXPECT_EQ(timed.start[0], (std::vector<double>{0, 1, 4, 7}));
  EXPECT_EQ(timed.start[1], (std::vector<double>{1, 2, 4, 5}));
  EXPECT_DOUBLE_EQ(timed.makespan, 9);
  EXPECT_DOUBLE_EQ(timed.busy[0], 6);

  // A schedule with two model chunks per rank runs too.
  for (int R = 1; R <= 3; ++R) {
    const Schedule chunked = all_forward_all_backward(R, 2, 3);
    EXPECT_NO_THROW(check_schedule(chunked)) << "R " << R;
  }
}

TEST(Schedule, ValidateNamesTheBrokenRule) {
  struct Case {
    std::vector<std::string> lists;
    bool training;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"B0 F0 F1 B1"}, true, "rank 0 step 0 (B0) comes before its forward"},
           {{"F0 B0 F0 B1"}, true, "rank 0 step 2 (F0) repeats a forward"},
           {{"F0 B0 F1 B0"}, true, "rank 0 step 3 (B0) repeats a backward"},
           {{"F0 B0 F1 B1", "F0 B0 F1"}, true, "rank 1 never runs B1"},
           {{"F0 B0"}, true, "rank 0 never runs F1"},
           {{"F0 F2 B0 B2"}, true, "rank 0 step 1 (F2) names a micro-batch outside [0, 2)"},
           {{"F0 B0 F1"}, false, "rank 0 step 1 (B0) is a backward in a forward-only schedule"},
       }) {
    const Schedule s = from_lists("broken", 2, c.lists, c.training);
    try {
      validate(s);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const vorlen::AssertionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("pipeline schedule 'broken': ") + c.message);
    }
  }
  Schedule chunk = one_f_one_b(2, 2);
  chunk.steps[1][0].chunk = 1;
  EXPECT_THROW(validate(chunk), vorlen::AssertionError);
  Schedule lists = one_f_one_b(3, 2);
  lists.steps.pop_back();
  EXPECT_THROW(validate(lists), vorlen::AssertionError);
}

// Everything the engine needs from its neighbours, derived from the lists: for 1F1B exactly
// what the engine did before it held a schedule (the receive of m + 1 posted once m is in;
// at the forward of m, the gradient sends of micro-batches up to m - (S - s) - 1 are complete).
TEST(Schedule, TransferPlanOfOneFOneB) {
  for (int S = 1; S <= 4; ++S)
    for (int M = 1; M <= 8; ++M)
      for (int s = 0; s < S; ++s) {
        SCOPED_TRACE(vorlen::str_cat("S ", S, " M ", M, " stage ", s));
        const Schedule sched = one_f_one_b(S, M);
        const TransferPlan plan = plan_transfers(sched, s);
        const auto& steps = sched.steps[s];
        ASSERT_EQ(plan.receive_next.size(), steps.size());
        ASSERT_EQ(plan.gradients_taken.size(), steps.size());
        if (s == 0) {
          EXPECT_TRUE(plan.initial_receives.empty());
          EXPECT_TRUE(plan.gradient_order.empty());
          for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_FALSE(plan.receive_next[i].has_value());
            EXPECT_EQ(plan.gradients_taken[i], 0);
          }
          continue;
        }
        EXPECT_EQ(plan.initial_receives, std::vector<Step>{Step::forward(0)});
        std::vector<Step> backwards;
        for (int m = 0; m < M; ++m) backwards.push_back(Step::backward(m));
        EXPECT_EQ(plan.gradient_order, backwards);
        for (size_t i = 0; i < steps.size(); ++i) {
          const int m = steps[i].micro_batch;
          if (!steps[i].is_forward()) {
            EXPECT_FALSE(plan.receive_next[i].has_value());
            continue;
          }
          if (m + 1 < M)
            EXPECT_EQ(plan.receive_next[i], Step::forward(m + 1));
          else
            EXPECT_FALSE(plan.receive_next[i].has_value());
          EXPECT_EQ(plan.gradients_taken[i], std::max(0, m - (S - s))) << "forward " << m;
        }
      }
  const Schedule eval = forward_only(3, 4);
  const TransferPlan p = plan_transfers(eval, 2);
  EXPECT_TRUE(p.gradient_order.empty());
  EXPECT_EQ(p.receive_next[3], std::nullopt);
  EXPECT_EQ(p.receive_next[0], Step::forward(1));
}

// What the engine relies on for any schedule: a gradient the previous rank has taken in before
// sending an input was sent by this rank earlier in its own list, and every forward fed by a
// previous stage has its receive posted (up front or by the forward before it in its chunk).
TEST(Schedule, TransferPlanHoldsForOtherSchedules) {
  std::vector<Schedule> schedules;
  for (int S = 1; S <= 4; ++S)
    for (int M = 1; M <= 6; ++M) schedules.push_back(one_f_one_b(S, M));
  for (int R = 1; R <= 3; ++R)
    for (int M = 1; M <= 4; ++M) schedules.push_back(all_forward_all_backward(R, 2, M));
  for (int R = 2; R <= 4; ++R)
    for (int V = 2; V <= 3; ++V)
      for (int M = R; M <= 8; M += R) {
        schedules.push_back(interleaved_one_f_one_b(R, V, M));
        schedules.push_back(interleaved_forward_only(R, V, M));
      }
  for (const Schedule& sched : schedules)
    for (int r = 0; r < sched.ranks; ++r) {
      SCOPED_TRACE(vorlen::str_cat(sched.name, " R ", sched.ranks, " V ", sched.chunks, " M ", sched.micro_batches,
                                   " rank ", r));
      const TransferPlan plan = plan_transfers(sched, r);
      const auto& steps = sched.steps[r];
      std::set<std::pair<int, int>> posted, sent;
      for (const Step& st : plan.initial_receives) posted.insert({st.chunk, st.micro_batch});
      int known = 0;
      for (size_t i = 0; i < steps.size(); ++i) {
        const Step& st = steps[i];
        if (!st.is_forward()) {
          sent.insert({st.chunk, st.micro_batch});
          continue;
        }
        if (sched.stage_of(r, st.chunk) == 0) continue;
        EXPECT_TRUE(posted.count({st.chunk, st.micro_batch})) << "no receive posted for " << st;
        if (plan.receive_next[i]) posted.insert({plan.receive_next[i]->chunk, plan.receive_next[i]->micro_batch});
        known = std::max(known, plan.gradients_taken[i]);
        for (int k = 0; k < known; ++k) {
          const Step& g = plan.gradient_order[k];
          EXPECT_TRUE(sent.count({g.chunk, g.micro_batch})) << g << " taken in before " << st << " sent it";
        }
      }
    }
}

}  // namespace
