/*
 * Builds the step list of each pipeline rank from nothing but the sizes and the rank number,
 * checks such lists, and reads transfer plans off them. The builders for whole schedules call a
 * per-rank builder once per rank and gather the lists in a Schedule. validate looks at each rank's
 * list on its own, while simulate plays the lists against each other to find waits that never end.
 * validate has to come first, because simulate indexes its tables with the chunks and
 * micro-batches named by the steps without checking them. plan_transfers compares one rank's list
 * with that of the rank before it. No state outlives a call.
 */
#include "vorlen/pipe/schedule.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include "vorlen/common/errors.h"

namespace vorlen::pipe {
namespace {

void check_arguments(int stages, int stage, int micro_batches) {
  if (stages < 1) throw ValueError(str_cat("a pipeline needs at least one stage, got ", stages));
  if (stage < 0 || stage >= stages) throw ValueError(str_cat("stage ", stage, " outside [0, ", stages, ")"));
  if (micro_batches < 1) throw ValueError(str_cat("micro_batches must be at least 1, got ", micro_batches));
}

// `steps_of` is called as (stages, rank, micro_batches), so with one chunk per rank the rank
// number doubles as the stage number.
Schedule one_chunk_per_rank(std::string name, int stages, int micro_batches, bool training,
                            std::vector<Step> (*steps_of)(int, int, int)) {
  // Checked here as well as in `steps_of`: with stages below 1 the loop would call nothing and an
  // empty schedule would come back without an error. Stage 0 only fills the argument.
  check_arguments(stages, 0, micro_batches);
  Schedule s;
  s.name = std::move(name);
  s.ranks = stages;
  s.micro_batches = micro_batches;
  s.training = training;
  for (int r = 0; r < stages; ++r) s.steps.push_back(steps_of(stages, r, micro_batches));
  return s;
}

// Index of (stage, micro-batch) in per-stage tables.
size_t slot(const Schedule& s, int stage, int micro_batch) {
  // Row-major, one row of M entries per stage, so slot(s, S, 0) is also the size of a whole table.
  // The casts come before the product so that it is not computed in int.
  return static_cast<size_t>(stage) * static_cast<size_t>(s.micro_batches) + static_cast<size_t>(micro_batch);
}

}  // namespace

std::string to_string(const Step& step) {
  std::string s = str_cat(step.is_forward() ? "F" : "B", step.micro_batch);
  if (step.chunk != 0) s += str_cat(":c", step.chunk);
  return s;
}

std::ostream& operator<<(std::ostream& os, const Step& step) { return os << to_string(step); }

std::vector<Step> one_f_one_b_steps(int stages, int stage, int micro_batches) {
  check_arguments(stages, stage, micro_batches);
  // Forwards run before the first backward. The last stage gets 0 and so follows each forward with
  // its own backward; when M is the smaller value, the alternating loop below is empty and all
  // backwards come from the drain.
  const int warmup = std::min(stages - stage - 1, micro_batches);
  std::vector<Step> steps;
  steps.reserve(2 * static_cast<size_t>(micro_batches));
  int fwd = 0, bwd = 0;
  for (; fwd < warmup; ++fwd) steps.push_back(Step::forward(fwd));
  // fwd - bwd stays equal to warmup throughout, so a backward never overtakes its forward. With 3
  // stages, stage 0 and M = 4, warmup is 2: F0 F1, then F2 B0 F3 B1 here, then B2 B3 from the
  // drain.
  for (; fwd < micro_batches; ++fwd, ++bwd) {
    steps.push_back(Step::forward(fwd));
    steps.push_back(Step::backward(bwd));
  }
  for (; bwd < micro_batches; ++bwd) steps.push_back(Step::backward(bwd));
  return steps;
}

// The list is the same on every stage; `stage` is only range-checked, and keeps the signature that
// one_chunk_per_rank expects.
std::vector<Step> forward_only_steps(int stages, int stage, int micro_batches) {
  check_arguments(stages, stage, micro_batches);
  std::vector<Step> steps;
  for (int m = 0; m < micro_batches; ++m) steps.push_back(Step::forward(m));
  return steps;
}

Schedule one_f_one_b(int stages, int micro_batches) {
  return one_chunk_per_rank("1f1b", stages, micro_batches, true, one_f_one_b_steps);
}

Schedule forward_only(int stages, int micro_batches) {
  return one_chunk_per_rank("forward-only", stages, micro_batches, false, forward_only_steps);
}

namespace {

void check_interleaved(int ranks, int chunks, int rank, int micro_batches) {
  check_arguments(ranks, rank, micro_batches);
  if (chunks < 1) throw ValueError(str_cat("a rank needs at least one model chunk, got ", chunks));
  // virtual_step hands out micro-batches in whole groups of R. With R = 2, V = 2, M = 3 the last k
  // = 5 would fall in group 1 at offset 1 and name micro-batch 3, outside [0, 3). One chunk never
  // goes through virtual_step, so any M is accepted there.
  if (chunks > 1 && micro_batches % ranks != 0)
    throw ValueError(str_cat("interleaved 1F1B with ", chunks, " model chunks per rank needs the number of ",
                             "micro-batches (", micro_batches, ") to be a multiple of the pipeline size (", ranks,
                             ")"));
}

// Virtual micro-batch k of a rank: micro-batches go through the chunks in groups of R.
Step virtual_step(int ranks, int chunks, int k, bool forward) {
  // For R = 2, V = 2, k = 6: group 1, within 2, hence micro-batch 2 and chunk 1. The forward is
  // F2:c1 and the backward B2 on chunk 0. Backwards take the chunks in reverse because gradients
  // enter the model at its last stage, which lies in the highest chunk.
  const int group = k / (ranks * chunks), within = k % (ranks * chunks);
  const int micro_batch = group * ranks + within % ranks;
  const int chunk = within / ranks;
  return forward ? Step::forward(micro_batch, chunk) : Step::backward(micro_batch, chunks - 1 - chunk);
}

Schedule chunked(std::string name, int ranks, int chunks, int micro_batches, bool training,
                 std::vector<Step> (*steps_of)(int, int, int, int)) {
  check_interleaved(ranks, chunks, 0, micro_batches);
  Schedule s;
  s.name = std::move(name);
  s.ranks = ranks;
  s.chunks = chunks;
  s.micro_batches = micro_batches;
  s.training = training;
  for (int r = 0; r < ranks; ++r) s.steps.push_back(steps_of(ranks, chunks, r, micro_batches));
  return s;
}

}  // namespace

std::vector<Step> interleaved_one_f_one_b_steps(int ranks, int chunks, int rank, int micro_batches) {
  check_interleaved(ranks, chunks, rank, micro_batches);
  // Not merely a shortcut: the warmup formula below counts 2 forwards per following rank, where
  // plain 1F1B has 1, so a single chunk would run more forwards ahead than it should.
  if (chunks == 1) return one_f_one_b_steps(ranks, rank, micro_batches);
  const int total = chunks * micro_batches;
  // With R = 2, V = 2, M = 4 this is 4 on rank 0 and 2 on rank 1. The (V - 1) R part takes the
  // last rank through all chunks but its highest, so its next forward is F0 on chunk V - 1, whose
  // backward can follow at once. The cap matters for small M: R = 3, V = 2, M = 3 gives 7 on rank
  // 0, but only 6 forwards exist.
  const int warmup = std::min((ranks - rank - 1) * 2 + (chunks - 1) * ranks, total);
  std::vector<Step> steps;
  steps.reserve(2 * static_cast<size_t>(total));
  int fwd = 0, bwd = 0;
  for (; fwd < warmup; ++fwd) steps.push_back(virtual_step(ranks, chunks, fwd, true));
  for (; fwd < total; ++fwd, ++bwd) {
    steps.push_back(virtual_step(ranks, chunks, fwd, true));
    steps.push_back(virtual_step(ranks, chunks, bwd, false));
  }
  for (; bwd < total; ++bwd) steps.push_back(virtual_step(ranks, chunks, bwd, false));
  return steps;
}

std::vector<Step> interleaved_forward_only_steps(int ranks, int chunks, int rank, int micro_batches) {
  check_interleaved(ranks, chunks, rank, micro_batches);
  if (chunks == 1) return forward_only_steps(ranks, rank, micro_batches);
  std::vector<Step> steps;
  for (int k = 0; k < chunks * micro_batches; ++k) steps.push_back(virtual_step(ranks, chunks, k, true));
  return steps;
}

Schedule interleaved_one_f_one_b(int ranks, int chunks, int micro_batches) {
  // A single chunk yields the plain schedule, including its name "1f1b" in error messages. A chunk
  // count below 1 goes on to chunked, whose check throws.
  if (chunks == 1) return one_f_one_b(ranks, micro_batches);
  return chunked("interleaved-1f1b", ranks, chunks, micro_batches, true, interleaved_one_f_one_b_steps);
}

Schedule interleaved_forward_only(int ranks, int chunks, int micro_batches) {
  if (chunks == 1) return forward_only(ranks, micro_batches);
  return chunked("interleaved-forward-only", ranks, chunks, micro_batches, false, interleaved_forward_only_steps);
}

void validate(const Schedule& s) {
  const auto fail = [&](const std::string& what) {
    throw AssertionError(str_cat("pipeline schedule '", s.name, "': ", what));
  };
  // Must precede the rest: the counts are cast to size_t and used as table size and divisor below,
  // which needs them positive.
  if (s.ranks < 1 || s.chunks < 1 || s.micro_batches < 1)
    fail(str_cat("needs at least one rank, chunk and micro-batch (got ", s.ranks, " ranks, ", s.chunks, " chunks, ",
                 s.micro_batches, " micro-batches)"));
  if (static_cast<int>(s.steps.size()) != s.ranks)
    fail(str_cat("has ", s.steps.size(), " step lists for ", s.ranks, " ranks"));
  const size_t pairs = static_cast<size_t>(s.chunks) * static_cast<size_t>(s.micro_batches);
  for (int r = 0; r < s.ranks; ++r) {
    // 0: not seen, 1: forward run, 2: backward run too.
    std::vector<int> state(pairs, 0);
    const auto& list = s.steps[r];
    for (size_t i = 0; i < list.size(); ++i) {
      const Step& st = list[i];
      // Builds the position text only when called, so steps that pass cost no string formatting.
      const auto at = [&] { return str_cat("rank ", r, " step ", i, " (", st, ")"); };
      if (st.micro_batch < 0 || st.micro_batch >= s.micro_batches)
        fail(str_cat(at(), " names a micro-batch outside [0, ", s.micro_batches, ")"));
      if (st.chunk < 0 || st.chunk >= s.chunks) fail(str_cat(at(), " names a chunk outside [0, ", s.chunks, ")"));
      // Indexed by the rank's own chunk, not by model stage, and only after both range checks
      // above have passed.
      int& seen = state[static_cast<size_t>(st.chunk) * s.micro_batches + st.micro_batch];
      if (st.is_forward()) {
        if (seen != 0) fail(str_cat(at(), " repeats a forward"));
        seen = 1;
      } else {
        if (!s.training) fail(str_cat(at(), " is a backward in a forward-only schedule"));
        if (seen == 0) fail(str_cat(at(), " comes before its forward"));
        if (seen == 2) fail(str_cat(at(), " repeats a backward"));
        seen = 2;
      }
    }
    // The loop above catches repeats and wrong order; this one catches what is absent. In
    // training, state 0 reports the missing forward and state 1 the missing backward. k is decoded
    // by inverting the index: with M = 4, k = 6 is micro-batch 2 of chunk 1.
    for (size_t k = 0; k < pairs; ++k)
      if (state[k] != (s.training ? 2 : 1)) {
        const Step missing =
            state[k] == 0
                ? Step::forward(static_cast<int>(k % s.micro_batches), static_cast<int>(k / s.micro_batches))
                : Step::backward(static_cast<int>(k % s.micro_batches), static_cast<int>(k / s.micro_batches));
        fail(str_cat("rank ", r, " never runs ", missing));
      }
  }
}

double Simulation::idle_fraction(int rank) const {
  // A makespan of 0 (no steps, or steps without cost) counts as no idling instead of dividing by
  // zero. 1F1B with 3 stages, M = 4 and unit costs has makespan 12 and 8 busy units per rank, so
  // 1/3 idle.
  return makespan > 0 ? 1.0 - busy.at(static_cast<size_t>(rank)) / makespan : 0.0;
}

// Sweeps over the ranks, advancing each as far as its inputs allow, until a whole sweep moves
// nothing. The visiting order does not affect the times, since a start depends only on the rank's
// previous step and on the finish of the step it needs.
Simulation simulate(const Schedule& s, double forward_cost, double backward_cost) {
  const int S = s.num_stages();
  // Distinguishable from a real finish time as long as the costs are not negative. It is stored
  // and compared unchanged, so exact equality is fine.
  constexpr double kNotYet = -1;
  // finish[kind][slot(stage, micro-batch)]: when that step ended.
  std::vector<double> finish[2] = {std::vector<double>(slot(s, S, 0), kNotYet),
                                   std::vector<double>(slot(s, S, 0), kNotYet)};
  Simulation sim;
  sim.start.resize(s.steps.size());
  sim.busy.assign(s.steps.size(), 0.0);
  std::vector<size_t> next(s.steps.size(), 0);
  std::vector<double> free_at(s.steps.size(), 0.0);

  // The step of another stage that `st` on rank r needs, if any: (stage, kind index).
  const auto dependency = [&](int r, const Step& st) -> std::pair<int, int> {
    // Works on model stages, so a wait may cross chunks: with R = 2, chunk 1 of rank 0 is stage 2
    // and waits for stage 1 on rank 1. A stage of -1 means no wait; a backward on the last stage
    // needs just its own forward, whose earlier place in the list validate has checked.
    const int t = s.stage_of(r, st.chunk);
    if (st.is_forward()) return {t > 0 ? t - 1 : -1, 0};
    return {t + 1 < S ? t + 1 : -1, 1};
  };

  size_t remaining = 0;
  for (const auto& list : s.steps) remaining += list.size();
  bool progressed = true;
  while (remaining > 0 && progressed) {
    progressed = false;
    for (size_t r = 0; r < s.steps.size(); ++r) {
      const auto& list = s.steps[r];
      while (next[r] < list.size()) {
        const Step& st = list[next[r]];
        const auto [dep_stage, dep_kind] = dependency(static_cast<int>(r), st);
        double ready = free_at[r];
        if (dep_stage >= 0) {
          const double dep_done = finish[dep_kind][slot(s, dep_stage, st.micro_batch)];
          // The rank stays at this step and a later sweep tries it again; steps behind it may not
          // overtake, as a rank runs its list strictly in order.
          if (dep_done == kNotYet) break;
          ready = std::max(ready, dep_done);
        }
        const double cost = st.is_forward() ? forward_cost : backward_cost;
        sim.start[r].push_back(ready);
        sim.busy[r] += cost;
        free_at[r] = ready + cost;
        finish[st.is_forward() ? 0 : 1][slot(s, s.stage_of(static_cast<int>(r), st.chunk), st.micro_batch)] =
            free_at[r];
        sim.makespan = std::max(sim.makespan, free_at[r]);
        ++next[r];
        --remaining;
        progressed = true;
      }
    }
  }
  sim.completed = remaining == 0;
  if (!sim.completed) {
    std::ostringstream os;
    const char* sep = "";
    for (size_t r = 0; r < s.steps.size(); ++r) {
      if (next[r] == s.steps[r].size()) continue;
      const Step& st = s.steps[r][next[r]];
      // Never -1 here: a step without a dependency cannot block, so each rank left unfinished has
      // a stage to name. The awaited step is of the same kind and micro-batch as the blocked one.
      const int dep_stage = dependency(static_cast<int>(r), st).first;
      os << sep << "rank " << r << " at " << st << " waits for " << (st.is_forward() ? "F" : "B") << st.micro_batch
         << " of stage " << dep_stage;
      sep = "; ";
    }
    sim.deadlock = os.str();
  }
  return sim;
}

// Valid lists can still deadlock. Take two stages with F0 B0 F1 B1 on stage 0 and F1 B1 F0 B0 on
// stage 1: B0 on stage 0 waits for stage 1, which is itself waiting for F1 from stage 0.
void check_schedule(const Schedule& s) {
  validate(s);
  const Simulation sim = simulate(s);
  if (!sim.completed) throw AssertionError(str_cat("pipeline schedule '", s.name, "' deadlocks: ", sim.deadlock));
}

// Only counts, without matching pairs, so it relies on a list in which each backward follows its
// forward. F0 F1 F2 B0 F3 B1 B2 B3 peaks at 3; a forward-only list returns its length.
int max_in_flight(const std::vector<Step>& steps) {
  int live = 0, most = 0;
  for (const Step& st : steps) {
    live += st.is_forward() ? 1 : -1;
    most = std::max(most, live);
  }
  return most;
}

TransferPlan plan_transfers(const Schedule& s, int rank) {
  if (rank < 0 || rank >= s.ranks) throw ValueError(str_cat("rank ", rank, " outside [0, ", s.ranks, ")"));
  const int S = s.num_stages();
  // Adding s.ranks keeps the operand non-negative, so rank 0 wraps to rank R - 1. With a single
  // rank, prev is the rank itself.
  const int prev = (rank + s.ranks - 1) % s.ranks;
  const auto& mine = s.steps.at(static_cast<size_t>(rank));
  const auto& theirs = s.steps.at(static_cast<size_t>(prev));
  // False for forwards of stage 0 alone, that is chunk 0 of rank 0, which has no stage before it.
  const auto fed = [&](const Step& st) { return st.is_forward() && s.stage_of(rank, st.chunk) > 0; };

  TransferPlan plan;
  plan.receive_next.assign(mine.size(), std::nullopt);
  plan.gradients_taken.assign(mine.size(), 0);

  // Receives: the first forward of each fed chunk up front, then each forward's successor in
  // its chunk once its own input is in.
  std::map<int, size_t> last_of_chunk;  // chunk -> index of its latest forward so far
  // Links the forwards of each chunk into a chain. For rank 1 with R = 2, V = 2, M = 4 the list
  // begins F0 F1 F0:c1, so F0 and F0:c1 are posted up front, and step 0 names F1 as its successor.
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!fed(mine[i])) continue;
    auto it = last_of_chunk.find(mine[i].chunk);
    if (it == last_of_chunk.end())
      plan.initial_receives.push_back(mine[i]);
    else
      plan.receive_next[it->second] = mine[i];
    last_of_chunk[mine[i].chunk] = i;
  }

  // Gradients: walk the previous rank's list. Its backward of a stage t < S - 1 takes in the
  // gradient from stage t + 1, which this rank holds; its forward of a stage t < S - 1 sends
  // the input of stage t + 1, after every backward before it in its list.
  std::map<std::pair<int, int>, int> taken_before;  // (our chunk, micro-batch) -> count
  for (const Step& st : theirs) {
    const int t = s.stage_of(prev, st.chunk);
    if (t + 1 >= S) continue;
    // The stage after t always lies on this rank, and dividing by R gives its chunk. With R = 2,
    // stage 1 on rank 1 feeds stage 2, which is chunk 1 of rank 0.
    const int our_chunk = (t + 1) / s.ranks;
    // The current length of gradient_order is the number of gradients taken before this send. With
    // R = 2, V = 2, M = 4, rank 0 runs F2 B0:c1 F3 B1:c1 F2:c1, so rank 1 gets 0 for F2, 1 for F3
    // and 2 for F2:c1.
    if (st.is_forward())
      taken_before[{our_chunk, st.micro_batch}] = static_cast<int>(plan.gradient_order.size());
    else
      plan.gradient_order.push_back(Step::backward(st.micro_batch, our_chunk));
  }
  for (size_t i = 0; i < mine.size(); ++i) {
    if (!fed(mine[i])) continue;
    auto it = taken_before.find({mine[i].chunk, mine[i].micro_batch});
    // Without a matching send the entry stays 0, which claims no gradient send as complete.
    if (it != taken_before.end()) plan.gradients_taken[i] = it->second;
  }
  return plan;
}

}  // namespace vorlen::pipe
