// Instruction data as training samples: JSONL records ({"prompt", "completion"} or
// {"messages": [...]}, text/instruction_example.h) laid out as rows of S input tokens, with
// targets the loss ignores (kIgnoreIndex) wherever the next token is not one the example counts
// (prompt, user turns, template text, padding).
//
// An example of ids x[0..n) and counts c[0..n) gives inputs x[0..n−1) and targets
// t[i] = x[i+1] where c[i+1], else ignored; longer than S, it is cut to its first S inputs.
// Rows hold either one example each, padded (id 0, ignored targets), or — packed — as many as
// fit: each example goes, in data order, into the open row with the least room that still
// holds it (best fit), else into a new row. A packed row carries each token's position within
// its example, so attention stays inside examples and positions restart at each; its unused
// tail is padding, one more (ignored) run of positions.
//
// Raw token streams get the same boundaries from their EOS tokens (document_positions).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorlen/text/instruction_example.h"
#include "vorlen/train/data_source.h"

namespace vorlen::train {

/// What laying examples out gave: counts over the whole data.
struct LayoutStats {
  int64_t examples = 0;   // laid out
  int64_t skipped = 0;    // with no target the loss counts (left out)
  int64_t truncated = 0;  // cut to S inputs
  int64_t rows = 0;
  int64_t seq_len = 0;
  int64_t tokens = 0;               // input tokens of examples (not padding)
  int64_t counted = 0;              // targets the loss counts
  std::vector<int64_t> row_tokens;  // example tokens of each row (the rest is padding)
  /// Share of the rows' S positions holding example tokens, and holding counted targets.
  double filled() const { return rows ? double(tokens) / double(rows * seq_len) : 0; }
  double useful() const { return rows ? double(counted) / double(rows * seq_len) : 0; }
};

/// Rows [N, S] of inputs, targets and (packed) positions; positions undefined unless packed.
SampleBatch lay_out_examples(const std::vector<text::InstructionExample>& examples, int64_t seq_len, bool pack,
                             LayoutStats* stats = nullptr);

/// Positions of raw token rows inputs [N, S] cut at EOS: a document starts at each row's first
/// token and after each `eos_id`; positions count from 0 within each.
at::Tensor document_positions(const at::Tensor& inputs, int64_t eos_id);

/// Every record of the JSONL file `path` (blank lines skipped) as an example, tokenized with
/// `tokenizer` (messages with `format`'s chat template). Errors name the file and line, ids at
/// or beyond `vocab_size` included.
std::vector<text::InstructionExample> read_instruction_examples(const std::string& path,
                                                                const text::Tokenizer& tokenizer,
                                                                const text::ChatFormat& format, int64_t vocab_size);

/// True when the first record of the JSONL file `path` is instruction data (holds "messages",
/// or "prompt" and "completion"), rather than documents of text.
bool is_instruction_jsonl(const std::string& path);

/// An instruction JSONL file as a data source: every record read, tokenized with `tokenizer`
/// (messages with `format`'s chat template) and laid out by lay_out_examples; sample i is row
/// i mod N (epochs repeat the rows), or after shuffle() in a seeded order per epoch
/// (EpochOrder). Errors name the file and line.
///
///   auto src = std::make_shared<InstructionDataSource>("train.jsonl", tok, text::ChatFormat::load(dir), 512, true);
class InstructionDataSource final : public DataSource {
 public:
  InstructionDataSource(const std::string& path, const text::Tokenizer& tokenizer, const text::ChatFormat& format,
                        int64_t seq_len, bool pack, int64_t vocab_size);
  std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override;
  SampleBatch batch(int64_t first, int64_t count) override;
  int64_t num_samples() const override { return stats_.rows; }
  std::string description() const override;
  const LayoutStats& stats() const { return stats_; }
  void shuffle(uint64_t seed) { order_->shuffle(seed); }

 private:
  std::string path_;
  bool pack_;
  std::unique_ptr<EpochOrder> order_;
  SampleBatch rows_;
  LayoutStats stats_;
};

/// A source of raw token rows with the document positions of their EOS tokens added.
class DocumentMaskedSource final : public DataSource {
 public:
  DocumentMaskedSource(std::shared_ptr<DataSource> inner, int64_t eos_id) : inner_(std::move(inner)), eos_(eos_id) {}
  std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override {
    return inner_->samples(first, count);
  }
  SampleBatch batch(int64_t first, int64_t count) override;
  int64_t num_samples() const override { return inner_->num_samples(); }
  std::string description() const override;

 private:
  std::shared_ptr<DataSource> inner_;
  int64_t eos_;
};

}  // namespace vorlen::train
