// The sampling of the next token and the prompt checks of generation: greedy is the arg max,
// top-k and top-p keep the tokens they should and sample the rest in proportion (frequencies
// over many rows against the renormalised probabilities), a seed fixes the draws, and bad
// settings or prompts are errors naming what is wrong.
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <string>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/model/llama/generation/generation.h"

namespace {

namespace gen = vorlen::model::llama::generation;

// Frequencies of each token id among the draws [R].
std::vector<double> frequencies(const at::Tensor& draws, int64_t V) {
  at::Tensor counts = at::bincount(draws, {}, V).to(at::kDouble);
  counts /= static_cast<double>(draws.size(0));
  return std::vector<double>(counts.data_ptr<double>(), counts.data_ptr<double>() + V);
}

TEST(Sampling, KeepsTheRightTokensAndDrawsInProportion) {
  const std::vector<double> p = {0.5, 0.3, 0.15, 0.05};
  const int64_t R = 40000, V = 4;
  const at::Tensor row = at::log(at::tensor(p, at::kDouble)).to(at::kFloat);
  const at::Tensor logits = row.unsqueeze(0).expand({R, V}).contiguous();
  struct Case {
    const char* what;
    gen::SamplingOptions o;
    std::vector<double> expected;  // the probabilities after temperature and filtering
  };
  const double t2 = 0.25 + 0.09 + 0.0225 + 0.0025;  // p^2 summed: temperature 0.5
  const std::vector<Case> cases = {
      {"plain", {1.0, 0, 1.0}, p},
      {"top-k 2", {1.0, 2, 1.0}, {0.5 / 0.8, 0.3 / 0.8, 0, 0}},
      // 0.5 alone does not reach 0.7, 0.5 + 0.3 does: the first two stay.
      {"top-p 0.7", {1.0, 0, 0.7}, {0.5 / 0.8, 0.3 / 0.8, 0, 0}},
      {"top-p 0.5", {1.0, 0, 0.5}, {1, 0, 0, 0}},
      {"top-p 0.9", {1.0, 0, 0.9}, {0.5 / 0.95, 0.3 / 0.95, 0.15 / 0.95, 0}},
      {"top-k 3 and top-p 0.7", {1.0, 3, 0.7}, {0.5 / 0.8, 0.3 / 0.8, 0, 0}},
      {"temperature 0.5", {0.5, 0, 1.0}, {0.25 / t2, 0.09 / t2, 0.0225 / t2, 0.0025 / t2}},
      {"top-k 1 at temperature 3", {3.0, 1, 1.0}, {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    at::Generator g = at::make_generator<at::CPUGeneratorImpl>(11);
    const auto f = frequencies(gen::sample_tokens(logits, c.o, g), V);
    for (int64_t v = 0; v < V; ++v) {
      if (c.expected[v] == 0) {
        EXPECT_EQ(f[v], 0) << c.what << ": token " << v << " must never be drawn";
      } else {
        const double sd = std::sqrt(c.expected[v] * (1 - c.expected[v]) / R);
        EXPECT_NEAR(f[v], c.expected[v], 5 * sd + 1e-12) << c.what << ": token " << v;
      }
    }
  }
}

TEST(Sampling, GreedyIsTheArgMaxAndASeedFixesTheDraws) {
  const at::Tensor logits = at::randn({16, 50}, at::TensorOptions().dtype(at::kFloat));
  at::Generator g = at::make_generator<at::CPUGeneratorImpl>(1);
  EXPECT_TRUE(at::equal(gen::sample_tokens(logits, {0.0, 0, 1.0}, g), logits.argmax(-1)));
  EXPECT_TRUE(
      at::equal(gen::sample_tokens(logits.to(at::kBFloat16), {0.0, 5, 0.3}, g), logits.to(at::kBFloat16).argmax(-1)));
  auto draw = [&](uint64_t seed) {
    at::Generator s = at::make_generator<at::CPUGeneratorImpl>(seed);
    return gen::sample_tokens(logits, {1.0, 0, 1.0}, s);
  };
  EXPECT_TRUE(at::equal(draw(5), draw(5)));
  EXPECT_FALSE(at::equal(draw(5), draw(6)));
  // A row whose every logit but one is -inf draws that one.
  at::Tensor one = at::full({3, 7}, -INFINITY);
  one.select(1, 4).fill_(0);
  EXPECT_TRUE(at::equal(gen::sample_tokens(one, {1.0, 0, 0.9}, g), at::full({3}, 4, at::kLong)));
}

TEST(Sampling, BadSettingsAreValueErrors) {
  const std::vector<std::pair<gen::SamplingOptions, std::string>> cases = {
      {{-1.0, 0, 1.0}, "temperature must be a finite number >= 0, got -1"},
      {{NAN, 0, 1.0}, "temperature must be a finite number >= 0"},
      {{INFINITY, 0, 1.0}, "temperature must be a finite number >= 0"},
      {{1.0, -3, 1.0}, "top_k must be >= 0, got -3"},
      {{1.0, 0, 0.0}, "top_p must be in (0, 1], got 0"},
      {{1.0, 0, 1.5}, "top_p must be in (0, 1], got 1.5"},
  };
  for (const auto& [o, message] : cases) {
    try {
      gen::check_sampling(o);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Prompts, BadPromptsAreValueErrorsNamingTheRow) {
  vorlen::model::llama::LlamaConfig config(nlohmann::json{{"vocab_size", 100}, {"max_position_embeddings", 16}});
  using Rows = gen::TokenRows;
  const std::vector<std::tuple<Rows, int64_t, std::string>> cases = {
      {{}, 4, "no prompts to generate from"},
      {{{1, 2}, {}}, 4, "prompt 1 is empty"},
      {{{1, 100}}, 4, "prompt 0: token id 100 at position 1 is outside the model's vocabulary [0, 100)"},
      {{{3}, {-1}}, 4, "prompt 1: token id -1 at position 0"},
      {{{1, 2, 3}},
       14,
       "prompt 0 has 3 tokens and up to 14 new tokens were asked for: 17 positions, more than "
       "the model's 16 (max_position_embeddings)"},
      {{{1}}, 0, "max_new_tokens must be >= 1, got 0"},
  };
  for (const auto& [rows, n, message] : cases) {
    try {
      gen::check_prompts(config, rows, n);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const vorlen::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // At the limit exactly: fits.
  EXPECT_NO_THROW(gen::check_prompts(config, {{1, 2, 3}, {99}}, 13));
}

}  // namespace
