// Instruction data laid out for training: rows of one padded example or of packed examples
// (exact inputs, ignored targets and positions), EOS-cut document positions, and the Trainer on
// a JSONL file: the step's loss over counted targets is the same packed as padded, and the
// counted targets it reports are the examples' own.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/text/chat_fixtures.h"
#include "tests/text/fixtures.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/instruction_data.h"
#include "vorlen/train/trainer.h"

namespace instruction_data_test {

namespace fs = std::filesystem;
using namespace vorlen::train;
using vorlen::text::InstructionExample;
using Json = nlohmann::json;

constexpr int64_t X = -100;  // ignored target

std::vector<int64_t> row(const at::Tensor& t, int64_t r) {
  at::Tensor x = t[r].contiguous();
  return std::vector<int64_t>(x.data_ptr<int64_t>(), x.data_ptr<int64_t>() + x.numel());
}

// ids 10.., counts as given (the first id is never a target).
InstructionExample example(std::vector<uint8_t> counts, int first_id) {
  InstructionExample e;
  for (size_t i = 0; i < counts.size(); ++i) e.ids.push_back(first_id + static_cast<int>(i));
  e.counts = std::move(counts);
  return e;
}

TEST(LayOutExamples, PaddedAndPackedRows) {
  // a: 4 inputs, targets from the third on; b: 2 inputs, all counted; c: 7 inputs (cut to 6);
  // d: nothing counted (left out).
  const std::vector<InstructionExample> ex = {example({0, 0, 0, 1, 1}, 10), example({0, 1, 1}, 20),
                                              example({0, 0, 1, 1, 1, 1, 1, 1}, 30), example({0, 0, 0}, 40)};
  LayoutStats st;
  SampleBatch pad = lay_out_examples(ex, 6, false, &st);
  EXPECT_FALSE(pad.positions.defined());
  ASSERT_EQ(pad.inputs.sizes(), (at::IntArrayRef{3, 6}));
  EXPECT_EQ(row(pad.inputs, 0), (std::vector<int64_t>{10, 11, 12, 13, 0, 0}));
  EXPECT_EQ(row(pad.targets, 0), (std::vector<int64_t>{X, X, 13, 14, X, X}));
  EXPECT_EQ(row(pad.targets, 1), (std::vector<int64_t>{21, 22, X, X, X, X}));
  EXPECT_EQ(row(pad.inputs, 2), (std::vector<int64_t>{30, 31, 32, 33, 34, 35}));
  EXPECT_EQ(row(pad.targets, 2), (std::vector<int64_t>{X, 32, 33, 34, 35, 36}));
  EXPECT_EQ(st.examples, 3);
  EXPECT_EQ(st.skipped, 1);
  EXPECT_EQ(st.truncated, 1);
  EXPECT_EQ(st.counted, 2 + 2 + 5);
  EXPECT_EQ(st.tokens, 4 + 2 + 6);

  // Packed, best fit in order: a opens row 0 (2 left), b fills it, c takes row 1.
  SampleBatch packed = lay_out_examples(ex, 6, true, &st);
  ASSERT_EQ(packed.inputs.sizes(), (at::IntArrayRef{2, 6}));
  EXPECT_EQ(row(packed.inputs, 0), (std::vector<int64_t>{10, 11, 12, 13, 20, 21}));
  EXPECT_EQ(row(packed.targets, 0), (std::vector<int64_t>{X, X, 13, 14, 21, 22}));
  EXPECT_EQ(row(packed.positions, 0), (std::vector<int64_t>{0, 1, 2, 3, 0, 1}));
  EXPECT_EQ(row(packed.positions, 1), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(st.rows, 2);
  EXPECT_DOUBLE_EQ(st.useful(), 9.0 / 12.0);

  // The best fit, not the first: rows left with 3 and 1 free; a 1-input example goes to the second.
  const std::vector<InstructionExample> fit = {example({0, 1, 1, 1}, 10), example({0, 1, 1, 1, 1, 1}, 20),
                                               example({0, 1}, 30)};
  SampleBatch f = lay_out_examples(fit, 6, true);
  ASSERT_EQ(f.inputs.size(0), 2);
  EXPECT_EQ(row(f.inputs, 1), (std::vector<int64_t>{20, 21, 22, 23, 24, 30}));
  EXPECT_EQ(row(f.positions, 1), (std::vector<int64_t>{0, 1, 2, 3, 4, 0}));
  EXPECT_EQ(row(f.positions, 0), (std::vector<int64_t>{0, 1, 2, 0, 1, 2}));  // the padding's own run
  EXPECT_EQ(row(f.targets, 0), (std::vector<int64_t>{11, 12, 13, X, X, X}));
}

TEST(DocumentPositions, RestartAfterEachEos) {
  const at::Tensor in = torch::tensor(std::vector<int64_t>{5, 2, 7, 7, 2, 2, 9, 1}).view({2, 4});
  const at::Tensor p = document_positions(in, 2);
  EXPECT_EQ(row(p, 0), (std::vector<int64_t>{0, 1, 0, 1}));
  EXPECT_EQ(row(p, 1), (std::vector<int64_t>{0, 0, 0, 1}));
}

// ---------------------------------------------------------------------------------------------
// The Trainer on a JSONL file: a byte-level tokenizer with ChatML tokens, the tiny preset.

fs::path work_dir() { return fs::temp_directory_path() / ("vorlen_instruction_test_" + std::to_string(::getpid())); }

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The model and data files in work_dir(), removed with it when the test's Files go.
struct Files {
  std::string model, data;
  ~Files() {
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
  }
};

Files make_files() {
  const fs::path dir = work_dir();
  fs::create_directories(dir);
  auto config = vorlen::model::llama::preset_config("tiny");
  config.json()["vocab_size"] = 272;
  vorlen::model::llama::write_hf_checkpoint((dir / "model").string(), config,
                                            vorlen::model::llama::init_weights(config, 0, at::kFloat));
  Json tok = vorlen::text::testing::llama3_tokenizer({});
  int next = 0;
  for (const auto& t : tok["added_tokens"]) next = std::max(next, t["id"].get<int>() + 1);
  for (const char* t : {"<|im_start|>", "<|im_end|>"})
    tok["added_tokens"].push_back(vorlen::text::testing::added_token(next++, t));
  write(dir / "model" / "tokenizer.json", tok.dump());
  write(dir / "model" / "tokenizer_config.json",
        Json{{"eos_token", "<|end_of_text|>"}, {"chat_template", vorlen::text::testing::kChatMLTemplate}}.dump());
  std::string lines;
  const std::vector<std::pair<std::string, std::string>> pairs = {{"2+2=", "4"},
                                                                  {"Name a colour: ", "blue"},
                                                                  {"Say hi. ", "hi there"},
                                                                  {"Capital of France? ", "Paris"},
                                                                  {"Reverse 'ab': ", "ba"},
                                                                  {"Count to 3: ", "1 2 3"},
                                                                  {"Opposite of up: ", "down"}};
  for (const auto& [p, c] : pairs) lines += Json{{"prompt", p}, {"completion", c}}.dump() + "\n";
  lines += "\n";  // blank lines are skipped
  lines += Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "Hello"}},
                                          Json{{"role", "assistant"}, {"content", "Hi, how can I help?"}},
                                          Json{{"role", "user"}, {"content", "Nothing"}},
                                          Json{{"role", "assistant"}, {"content", "Fine."}}})}}
               .dump() +
           "\n";
  write(dir / "train.jsonl", lines);
  return {(dir / "model").string(), (dir / "train.jsonl").string()};
}

// One step over the whole data (rows x micro-batches), nothing applied before the loss; the
// packed rows shuffled (an epoch's order holds every row once).
StepFigures first_step(const Files& f, bool pack, int64_t rows, int micro_batches) {
  JobConfig c;
  c.model.model(f.model).cache_dir((work_dir() / "cache").string());
  c.data.data(f.data).tokenizer(f.model).pack(pack).shuffle(pack);  // one epoch in any order: the same step
  c.layout.seq_len(64).micro_batch(rows);
  c.schedule.steps(1).grad_accum(micro_batches).lr(1e-3);
  TrainerSetup s;
  s.say = [](const std::string&) {};
  Trainer t(c, s);
  StepFigures fig = t.train_step();
  t.finish();
  return fig;
}

TEST(InstructionTraining, PackedStepHasThePaddedLossAndCounts) {
  const Files f = make_files();
  const auto tok = vorlen::text::Tokenizer::load(f.model);
  const auto format = vorlen::text::ChatFormat::load(f.model);
  InstructionDataSource padded(f.data, tok, format, 64, false, 272), packed(f.data, tok, format, 64, true, 272);
  ASSERT_EQ(padded.num_samples(), 8);
  ASSERT_LT(packed.num_samples(), padded.num_samples());
  EXPECT_EQ(packed.stats().counted, padded.stats().counted);
  EXPECT_GT(packed.stats().useful(), 2 * padded.stats().useful());

  // Padded: one micro-batch of all rows; packed: a micro-batch per row, and padded in two, whose
  // counted targets differ: the step's loss is the mean over all counted targets either way.
  const int64_t rows = packed.num_samples();
  const StepFigures a = first_step(f, false, padded.num_samples(), 1), b = first_step(f, true, 1, int(rows)),
                    c = first_step(f, false, padded.num_samples() / 2, 2);
  for (const StepFigures* s : {&a, &b, &c}) {
    EXPECT_EQ(s->counted, padded.stats().counted);
    EXPECT_NEAR(s->loss, a.loss, 1e-5 * a.loss);
    EXPECT_NEAR(s->grad_norm, a.grad_norm, 1e-4 * a.grad_norm);
  }
}

// --document-mask on token data: the trainer cuts each row at the model's eos (id 2 in the
// tiny preset) and trains as on rows whose positions the caller gives; without the mask the
// documents see each other.
class GivenPositions : public DataSource {
 public:
  explicit GivenPositions(std::shared_ptr<TokenDataSource> inner) : inner_(std::move(inner)) {}
  std::pair<at::Tensor, at::Tensor> samples(int64_t first, int64_t count) override {
    return inner_->samples(first, count);
  }
  SampleBatch batch(int64_t first, int64_t count) override {
    auto [in, tg] = inner_->samples(first, count);
    at::Tensor pos = at::zeros_like(in);
    for (int64_t r = 0; r < in.size(0); ++r)
      for (int64_t t = 1; t < in.size(1); ++t)
        pos[r][t] = in[r][t - 1].item<int64_t>() == 2 ? 0 : pos[r][t - 1].item<int64_t>() + 1;
    return {in, tg, pos};
  }
  int64_t num_samples() const override { return inner_->num_samples(); }
  std::string description() const override { return "given positions"; }

 private:
  std::shared_ptr<TokenDataSource> inner_;
};

TEST(InstructionTraining, DocumentMaskCutsAtTheModelsEos) {
  const Files f = make_files();
  at::Tensor ids = at::randint(3, 200, {4000}, at::detail::createCPUGenerator(5), at::kLong);
  for (int64_t i = 7; i < ids.numel(); i += 11) ids[i] = 2;  // documents of 10 tokens and an eos
  auto tokens = [&] { return std::make_shared<TokenDataSource>(TokenData(ids, 32, 272, "docs")); };
  auto loss = [&](bool mask, std::shared_ptr<DataSource> src) {
    JobConfig c;
    c.model.model(f.model).cache_dir((work_dir() / "cache").string());
    c.data.document_mask(mask);
    c.layout.seq_len(32).micro_batch(4);
    c.schedule.steps(1).grad_accum(1).lr(1e-3);
    TrainerSetup s;
    s.train_data = std::move(src);
    s.say = [](const std::string&) {};
    Trainer t(c, s);
    const double l = t.train_step().loss;
    t.finish();
    return l;
  };
  const double masked = loss(true, tokens()), given = loss(false, std::make_shared<GivenPositions>(tokens()));
  const double plain = loss(false, tokens());
  EXPECT_NEAR(masked, given, 1e-6 * given);
  EXPECT_GT(std::abs(masked - plain), 1e-4 * plain);
}

TEST(InstructionTraining, PackRefusesTokenData) {
  JobConfig c;
  c.model.model("unused");
  c.data.data("tokens.npy").pack(true);
  TrainerSetup s;
  s.train_data = std::make_shared<TokenDataSource>(TokenData(at::zeros({1000}, at::kLong), 16, 256, "t"));
  s.say = [](const std::string&) {};
  EXPECT_THROW(Trainer(c, s), vorlen::ValueError);
}

}  // namespace instruction_data_test
