/*
 * Turns JSONL records into one table of rows when the source is built, then serves batches by
 * picking rows out of that table. The constructor reads and tokenizes the records, lays them out
 * and sizes the epoch order by the resulting row count, so cutting, padding and packing are
 * settled before the first batch. Shuffling therefore reorders whole rows and leaves the examples
 * packed into each row unchanged. A second source wraps another one and derives positions from the
 * EOS tokens of each batch as it passes through.
 */
#include "vorlen/train/instruction_data.h"

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>

#include "vorlen/common/errors.h"
#include "vorlen/common/format.h"
#include "vorlen/io/read_file.h"
#include "vorlen/model/llama/activation_tuple.h"

namespace vorlen::train {

namespace {

constexpr uint64_t kMaxInstructionBytes = uint64_t(8) << 30;  // read whole: 8 GiB at most

// One example's inputs and targets, cut to at most seq_len.
struct Laid {
  std::vector<int64_t> inputs, targets;
};

// Pairs each token with its successor. With seq_len 2, ids 5 6 7 8 and counts 0 0 1 1 give inputs
// 5 6 and targets ignored, 7, and the example counts as truncated. The size is cast before
// subtracting, so empty ids give n = -1 and an empty result instead of a wrapped huge count.
Laid lay_out(const text::InstructionExample& e, int64_t seq_len, LayoutStats& st) {
  Laid l;
  const int64_t n = static_cast<int64_t>(e.ids.size()) - 1;
  for (int64_t i = 0; i < std::min(n, seq_len); ++i) {
    l.inputs.push_back(e.ids[i]);
    l.targets.push_back(e.counts[i + 1] ? int64_t(e.ids[i + 1]) : model::llama::kIgnoreIndex);
  }
  if (n > seq_len) ++st.truncated;
  return l;
}

}  // namespace

SampleBatch lay_out_examples(const std::vector<text::InstructionExample>& examples, int64_t seq_len, bool pack,
                             LayoutStats* stats) {
  if (seq_len <= 0) throw ValueError(str_cat("lay_out_examples: seq_len must be positive, got ", seq_len));
  LayoutStats st;
  st.seq_len = seq_len;
  std::vector<Laid> laid;
  for (const auto& e : examples) {
    if (e.ids.size() != e.counts.size())
      throw ValueError(
          str_cat("lay_out_examples: an example has ", e.ids.size(), " ids and ", e.counts.size(), " counts"));
    Laid l = lay_out(e, seq_len, st);
    // Counted after the cut, so an example whose counted tokens all lie beyond seq_len is skipped
    // too, and then shows up in both truncated and skipped.
    const auto counted =
        std::count_if(l.targets.begin(), l.targets.end(), [](int64_t t) { return t != model::llama::kIgnoreIndex; });
    if (counted == 0) {
      ++st.skipped;
      continue;
    }
    st.counted += counted;
    st.tokens += static_cast<int64_t>(l.inputs.size());
    laid.push_back(std::move(l));
  }
  st.examples = static_cast<int64_t>(laid.size());

  // Rows as lists of examples: best fit in data order when packing, else one each.
  std::vector<std::vector<size_t>> rows;
  if (pack) {
    // Holds just the rows that still have free positions. With seq_len 8 and lengths 5, 6, 2, 3: 5
    // opens row 0 (3 left), 6 opens row 1 (2 left), 2 fills row 1 and 3 fills row 0. Lengths here
    // run from 1 to seq_len, so a new row can take whichever example opens it.
    std::multimap<int64_t, size_t> room;  // free positions -> row
    std::vector<int64_t> left;
    for (size_t i = 0; i < laid.size(); ++i) {
      const int64_t n = static_cast<int64_t>(laid[i].inputs.size());
      auto it = room.lower_bound(n);
      size_t r;
      if (it == room.end()) {
        r = rows.size();
        rows.emplace_back();
        left.push_back(seq_len);
      } else {
        r = it->second;
        // The key is the row's old free space, so the entry goes out here and comes back below
        // under the new value, unless the row is now full.
        room.erase(it);
      }
      rows[r].push_back(i);
      left[r] -= n;
      if (left[r] > 0) room.emplace(left[r], r);
    }
  } else {
    for (size_t i = 0; i < laid.size(); ++i) rows.push_back({i});
  }
  st.rows = static_cast<int64_t>(rows.size());

  const int64_t N = st.rows;
  // Prefilled with the padding values, so the loop below writes example tokens alone and leaves
  // the tail of inputs and targets as it is.
  SampleBatch out{at::zeros({N, seq_len}, at::kLong), at::full({N, seq_len}, model::llama::kIgnoreIndex, at::kLong),
                  pack ? at::zeros({N, seq_len}, at::kLong) : at::Tensor()};
  int64_t *in = out.inputs.data_ptr<int64_t>(), *tg = out.targets.data_ptr<int64_t>();
  int64_t* pos = pack ? out.positions.data_ptr<int64_t>() : nullptr;
  for (int64_t r = 0; r < N; ++r) {
    int64_t t = 0;
    for (size_t i : rows[r]) {
      const Laid& l = laid[i];
      for (size_t j = 0; j < l.inputs.size(); ++j, ++t) {
        in[r * seq_len + t] = l.inputs[j];
        tg[r * seq_len + t] = l.targets[j];
        if (pos) pos[r * seq_len + t] = static_cast<int64_t>(j);
      }
    }
    // Must come before the padding loop, which moves t on to seq_len.
    st.row_tokens.push_back(t);
    // Restarting at 0 keeps the tail from continuing the last example: examples of 3 and 1 tokens
    // in a row of 6 get positions 0 1 2 0 0 1.
    for (int64_t j = 0; pos && t < seq_len; ++t, ++j) pos[r * seq_len + t] = j;  // the padding's own run
  }
  if (stats) *stats = st;
  return out;
}

// The EOS token still belongs to the document it ends: with eos_id 2, the row 7 2 5 6 gets 0 1 0
// 1. A row that begins in the middle of a document also starts at 0, as rows are handled
// independently.
at::Tensor document_positions(const at::Tensor& inputs, int64_t eos_id) {
  if (inputs.dim() != 2) throw ValueError(str_cat("document_positions: inputs ", inputs.sizes(), " must be [N, S]"));
  // The raw pointer walk below needs dense int64 rows, whatever integer type or strides the caller
  // passes.
  const at::Tensor x = inputs.to(at::kLong).contiguous();
  const int64_t N = x.size(0), S = x.size(1);
  at::Tensor pos = at::empty({N, S}, at::kLong);
  const int64_t* a = x.data_ptr<int64_t>();
  int64_t* p = pos.data_ptr<int64_t>();
  for (int64_t r = 0; r < N; ++r)
    for (int64_t t = 0; t < S; ++t) p[r * S + t] = t == 0 || a[r * S + t - 1] == eos_id ? 0 : p[r * S + t - 1] + 1;
  return pos;
}

std::vector<text::InstructionExample> read_instruction_examples(const std::string& path,
                                                                const text::Tokenizer& tokenizer,
                                                                const text::ChatFormat& format, int64_t vocab_size) {
  const std::string data = io::read_whole_file(path, "instruction data", kMaxInstructionBytes);
  std::vector<text::InstructionExample> examples;
  int64_t line = 0;
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    // Blank lines are counted before they are skipped, so the number in an error matches the line
    // in the file.
    ++line;
    std::string_view record(data.data() + at, end - at);
    at = end + 1;
    if (record.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    examples.push_back(text::make_instruction_example(record, tokenizer, format, {path, line}));
    for (text::TokenId id : examples.back().ids)
      if (int64_t(id) >= vocab_size)
        throw ValueError(
            str_cat(path, ": line ", line, ": token id ", id, " is beyond the model's vocab_size ", vocab_size));
  }
  return examples;
}

// Decided by the first non-blank line alone. Parsing runs with exceptions off, so a malformed line
// yields a discarded value that is not an object and the answer is false, as it is for a file that
// cannot be opened.
bool is_instruction_jsonl(const std::string& path) {
  if (path.size() <= 6 || path.compare(path.size() - 6, 6, ".jsonl") != 0) return false;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    return j.is_object() && (j.contains("messages") || (j.contains("prompt") && j.contains("completion")));
  }
  return false;
}

InstructionDataSource::InstructionDataSource(const std::string& path, const text::Tokenizer& tokenizer,
                                             const text::ChatFormat& format, int64_t seq_len, bool pack,
                                             int64_t vocab_size)
    : path_(path), pack_(pack) {
  const std::vector<text::InstructionExample> examples = read_instruction_examples(path, tokenizer, format, vocab_size);
  rows_ = lay_out_examples(examples, seq_len, pack, &stats_);
  // Needs the row count that lay_out_examples has just stored in stats_.
  order_ = std::make_unique<EpochOrder>(stats_.rows);
  if (stats_.rows == 0)
    throw ValueError(str_cat(path, ": no record has a token the loss counts (", examples.size(), " records)"));
}

SampleBatch InstructionDataSource::batch(int64_t first, int64_t count) {
  if (first < 0 || count < 0)
    throw ValueError(str_cat("batch: samples [", first, ", ", first, " + ", count, ") are not a valid range"));
  // Positions past the last row wrap through the order: with 3 unshuffled rows, first 2 and count
  // 3 pick rows 2, 0, 1. index_select copies, so changing a batch leaves rows_ intact.
  at::Tensor index = at::empty({count}, at::kLong);
  for (int64_t i = 0; i < count; ++i) index[i] = order_->at(first + i);
  return {rows_.inputs.index_select(0, index), rows_.targets.index_select(0, index),
          rows_.positions.defined() ? rows_.positions.index_select(0, index) : at::Tensor()};
}

std::pair<at::Tensor, at::Tensor> InstructionDataSource::samples(int64_t first, int64_t count) {
  SampleBatch b = batch(first, count);
  return {b.inputs, b.targets};
}

std::string InstructionDataSource::description() const {
  const LayoutStats& s = stats_;
  return str_cat(path_, ": instruction data, ", s.examples, " examples",
                 s.skipped ? str_cat(" (", s.skipped, " with nothing to learn left out)") : "",
                 s.truncated ? str_cat(", ", s.truncated, " cut to ", s.seq_len, " tokens") : "", ", ",
                 pack_ ? "packed into " : "padded to ", s.rows, " rows of ", s.seq_len, ": ",
                 fixed(100 * s.filled(), 1), "% of positions hold examples, ", fixed(100 * s.useful(), 1),
                 "% are counted targets");
}

// Asks the inner source for samples(), not batch(), so positions the inner source may have of its
// own are not used.
SampleBatch DocumentMaskedSource::batch(int64_t first, int64_t count) {
  auto [inputs, targets] = inner_->samples(first, count);
  return {inputs, targets, document_positions(inputs, eos_)};
}

std::string DocumentMaskedSource::description() const {
  return str_cat(inner_->description(), "; documents kept apart at eos id ", eos_);
}

}  // namespace vorlen::train
