// Pipeline schedules as values. A schedule lists, for every pipeline rank, the steps that rank
// runs in order: the forward or the backward of one micro-batch through one of its model
// chunks. The engine runs its own rank's list. What it must know about its neighbours' order
// to overlap transfers safely (which input receive to post ahead, which of its sends are
// already complete) is derived here from the lists, never from the shape of one schedule.
//
// Stages and chunks: R pipeline ranks holding V model chunks each cut the model into
// S = V R stages; chunk c of rank r is stage c R + r. A micro-batch's activations go from
// stage t to t + 1, its gradients from t + 1 back to t; the step from rank R - 1 (chunk c) to
// rank 0 (chunk c + 1) is a transfer like any other.
//
// 1F1B with S = 3, M = 4 (F2: forward of micro-batch 2, B2: its backward):
//   stage 0:  F0 F1 F2 B0 F3 B1 B2 B3
//   stage 1:  F0 F1 B0 F2 B1 F3 B2 B3
//   stage 2:  F0 B0 F1 B1 F2 B2 F3 B3
// Stage s runs min(S - s - 1, M) forwards ahead, then alternates one forward and one
// backward, then drains the remaining backwards, so at most S - s micro-batches are in
// flight on it.
//
// Interleaved 1F1B with V chunks per rank: each rank runs its V M (chunk, micro-batch)
// pairs as one list of "virtual micro-batches". Forward k takes micro-batch group k div (R V)
// (R micro-batches each), chunk (k mod R V) div R, micro-batch R (k div R V) + k mod R;
// backward k the same micro-batch, chunk V - 1 - (k mod R V) div R. Rank r runs
// min((R - r - 1) 2 + (V - 1) R, V M) forwards ahead, then alternates one forward and one
// backward, then drains. R = 2, V = 2, M = 4 ("F1:c1": forward of micro-batch 1 on chunk 1):
//   rank 0:  F0 F1 F0:c1 F1:c1 F2 B0:c1 F3 B1:c1 F2:c1 B0 F3:c1 B1 B2:c1 B3:c1 B2 B3
//   rank 1:  F0 F1 F0:c1 B0:c1 F1:c1 B1:c1 F2 B0 F3 B1 F2:c1 B2:c1 F3:c1 B3:c1 B2 B3
// With unit-time steps a rank idles (R - 1) / (V M + R - 1) of the step instead of
// (R - 1) / (M + R - 1): the bubble is a V-th as long. M must be a multiple of R.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vorlen::pipe {

enum class StepKind : uint8_t { kForward, kBackward };

/// One unit of a rank's work: the forward or the backward of one micro-batch through one of
/// the rank's model chunks.
struct Step {
  StepKind kind = StepKind::kForward;
  int micro_batch = 0;
  int chunk = 0;

  static Step forward(int micro_batch, int chunk = 0) { return {StepKind::kForward, micro_batch, chunk}; }
  static Step backward(int micro_batch, int chunk = 0) { return {StepKind::kBackward, micro_batch, chunk}; }
  bool is_forward() const { return kind == StepKind::kForward; }
  bool operator==(const Step& o) const { return kind == o.kind && micro_batch == o.micro_batch && chunk == o.chunk; }
  bool operator!=(const Step& o) const { return !(*this == o); }
};

/// "F3" / "B3", with the chunk when it is not 0: "F3:c1".
std::string to_string(const Step& step);
std::ostream& operator<<(std::ostream& os, const Step& step);

/// Every rank's steps, in order.
struct Schedule {
  std::string name;
  int ranks = 1;                         // R
  int chunks = 1;                        // V, model chunks per rank
  int micro_batches = 1;                 // M
  bool training = true;                  // every forward has its backward; otherwise forwards only
  std::vector<std::vector<Step>> steps;  // steps[r]: the list of rank r

  int num_stages() const { return ranks * chunks; }
  /// The model stage that chunk `chunk` of rank `rank` holds.
  int stage_of(int rank, int chunk) const { return chunk * ranks + rank; }
};

/// The 1F1B list of stage `stage` of `stages` for M micro-batches (see the banner).
std::vector<Step> one_f_one_b_steps(int stages, int stage, int micro_batches);
/// The forwards of micro-batches 0 .. M - 1 in order (evaluation).
std::vector<Step> forward_only_steps(int stages, int stage, int micro_batches);

/// The schedules of all stages, one chunk per rank.
Schedule one_f_one_b(int stages, int micro_batches);
Schedule forward_only(int stages, int micro_batches);

/// The interleaved 1F1B list of rank `rank` of `ranks`, each holding `chunks` model chunks
/// (see the banner). With one chunk, the 1F1B list. Throws ValueError when M is not a multiple
/// of the number of ranks (with more than one chunk).
std::vector<Step> interleaved_one_f_one_b_steps(int ranks, int chunks, int rank, int micro_batches);
/// The forwards of the interleaved list in its order (evaluation).
std::vector<Step> interleaved_forward_only_steps(int ranks, int chunks, int rank, int micro_batches);

/// The schedules of all ranks with `chunks` model chunks each; one chunk gives one_f_one_b
/// and forward_only.
Schedule interleaved_one_f_one_b(int ranks, int chunks, int micro_batches);
Schedule interleaved_forward_only(int ranks, int chunks, int micro_batches);

/// Checks what every schedule must satisfy and throws AssertionError naming the schedule,
/// rank and step that breaks it: one list per rank; steps name micro-batches in [0, M) and
/// chunks in [0, V); every (chunk, micro-batch) is forwarded exactly once on every rank and,
/// in training, run backward exactly once after its forward; no backward when not training.
void validate(const Schedule& schedule);

/// The schedule's run with instantaneous transfers and buffered sends: every rank runs its list
/// in order, and a step starts once the rank is free and its input exists — the forward of m
/// on stage t needs the forward of m on stage t - 1, the backward of m on stage t the backward
/// of m on stage t + 1. Each forward takes forward_cost, each backward backward_cost.
struct Simulation {
  bool completed = false;
  /// When not completed: for each rank stuck before its end, its next step and the step of
  /// another stage it waits for.
  std::string deadlock;
  double makespan = 0;
  std::vector<std::vector<double>> start;  // start[r][i]: when step i of rank r began
  std::vector<double> busy;                // busy[r]: time rank r spent running steps

  /// Share of the makespan rank r spent waiting.
  double idle_fraction(int rank) const;
};
Simulation simulate(const Schedule& schedule, double forward_cost = 1, double backward_cost = 1);

/// validate, then simulate; throws AssertionError naming the blocked steps when the ranks
/// would deadlock.
void check_schedule(const Schedule& schedule);

/// The largest number of (chunk, micro-batch) pairs whose forward has run and whose backward
/// has not, at any point of `steps`: the activations a rank keeps alive.
int max_in_flight(const std::vector<Step>& steps);

/// What one rank derives from the whole schedule to overlap its transfers with its work. The
/// previous rank, (r - 1) mod R, feeds every chunk of rank r that has a previous stage and
/// receives all of rank r's gradients.
struct TransferPlan {
  /// Input receives to post before the first step: the first forward of each chunk that has
  /// a previous stage, in list order.
  std::vector<Step> initial_receives;
  /// Per step of the list. For a forward fed by a previous stage: the forward whose input
  /// receive to post once this step's input has arrived (the next forward of the same chunk),
  /// if any. Empty otherwise.
  std::vector<std::optional<Step>> receive_next;
  /// This rank's backward steps whose gradients go to the previous rank, in the order in
  /// which that rank takes them in.
  std::vector<Step> gradient_order;
  /// Per step of the list. For a forward fed by a previous stage: how many leading entries of
  /// gradient_order the previous rank had taken in before it sent this step's input — once the
  /// input has arrived, those gradient sends are complete. 0 otherwise.
  std::vector<int> gradients_taken;
};
TransferPlan plan_transfers(const Schedule& schedule, int rank);

}  // namespace vorlen::pipe
