// Google Benchmark program for the tokenizers: MB/s of text through encode and decode on one
// thread (and on four, to show that encode shares nothing), over a synthetic mixed-script corpus
// (English-like words, Cyrillic, CJK runs, digits, punctuation, emoji, blank lines) with
// byte-level BPE merges learned on that corpus here. The Llama 2 layout (no pre-tokenizer: each
// document is one BPE word) shows the merge loop on long inputs.
//   build/tokenizer_bench --benchmark_filter=Llama3
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/text/bpe_trainer.h"
#include "tests/text/fixtures.h"
#include "vorlen/text/pieces.h"
#include "vorlen/text/tokenizer.h"

namespace {

using namespace vorlen::text;
using vorlen::text::testing::Merge;

// Documents of about `doc_bytes` each, `total` bytes in all. Words come from a Zipf-like
// lexicon, so that frequent words repeat as in real text.
std::vector<std::string> make_corpus(std::size_t total, std::size_t doc_bytes) {
  std::mt19937 rng(1234);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> latin = {"a", "e", "i", "o", "u", "t", "n", "s", "r", "h", "l", "d", "c", "m", "p"};
  const std::vector<std::string> cyr = {"а", "е", "о", "и", "н", "т", "с", "р", "в", "л", "к", "м", "д", "п"};
  const std::vector<std::string> cjk = {"的", "一", "是", "不", "了", "人", "我", "在", "有", "他", "这", "中",
                                        "大", "来", "上", "国", "个", "到", "说", "们", "为", "子", "和", "你"};
  const std::vector<std::string> punct = {".", ",", "!", "?", ";", ":", "(", ")", "\"", "-", "'s", "'t"};
  const std::vector<std::string> emoji = {"😀", "🚀", "👍🏽", "❤️", "🎉"};
  std::vector<std::string> lexicon;
  for (int k = 0; k < 6000; ++k) {
    std::string w;
    const int len = 2 + rng() % 8;
    const auto& letters = k % 5 == 4 ? cyr : latin;
    for (int c = 0; c < len; ++c) w += pick(letters);
    if (k % 7 == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    lexicon.push_back(w);
  }
  auto zipf_word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return lexicon[static_cast<std::size_t>(std::pow(lexicon.size(), u)) - 1];
  };
  std::vector<std::string> docs;
  std::size_t size = 0;
  while (size < total) {
    std::string d;
    while (d.size() < doc_bytes) {
      const int r = rng() % 100;
      if (r < 70) {
        d += " " + zipf_word();
      } else if (r < 80) {
        d += " ";
        for (int c = 0, n = 2 + rng() % 6; c < n; ++c) d += pick(cjk);
      } else if (r < 86) {
        d += " " + std::to_string(rng() % 100000);
      } else if (r < 96) {
        d += pick(punct);
      } else if (r < 98) {
        d += " " + pick(emoji);
      } else {
        d += rng() % 2 ? "\n\n" : "\n    ";
      }
    }
    size += d.size();
    docs.push_back(std::move(d));
  }
  return docs;
}

// Byte-level merges learned on the corpus, pre-tokenized by the Llama 3 split.
std::vector<Merge> learn_merges(const std::vector<std::string>& docs, int count) {
  const auto split = SplitPattern::regex(vorlen::text::testing::kLlama3Pattern);
  std::unordered_map<std::string, int64_t> words;
  for (const auto& d : docs) {
    Pieces p;
    split_text(d, split, SplitBehavior::kIsolated, false, p);
    for (std::size_t k = 0; k < p.size(); ++k) ++words[vorlen::text::testing::bl(p[k])];
  }
  return vorlen::text::testing::train_bpe(words, count);
}

struct Setup {
  std::vector<std::string> docs;
  std::size_t bytes = 0;
  std::vector<Merge> merges;
  Tokenizer llama3;
  Setup()
      : docs(make_corpus(4 << 20, 4096)),
        merges(learn_merges(std::vector<std::string>(docs.begin(), docs.begin() + docs.size() / 4), 4000)),
        llama3(Tokenizer::from_json(vorlen::text::testing::llama3_tokenizer(merges).dump())) {
    for (const auto& d : docs) bytes += d.size();
  }
};

const Setup& setup() {
  static const Setup s;
  return s;
}

void BM_Llama3Encode(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<TokenId> ids;
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    for (const auto& d : s.docs) {
      ids.clear();
      s.llama3.encode_into(d, ids);
      tokens += ids.size();
    }
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["bytes/token"] = static_cast<double>(s.bytes) / tokens;
  state.counters["merges"] = static_cast<double>(s.merges.size());
}
BENCHMARK(BM_Llama3Encode)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(4)->UseRealTime();

// The Llama 3 split alone, to show its share of encode: the hand-written matcher (arg 1) and
// PCRE2 JIT on the same pattern (arg 0).
void BM_Llama3SplitOnly(benchmark::State& state) {
  const Setup& s = setup();
  const auto split = SplitPattern::regex(vorlen::text::testing::kLlama3Pattern, state.range(0) != 0);
  Pieces p;
  for (auto _ : state) {
    for (const auto& d : s.docs) {
      p.clear();
      split_text(d, split, SplitBehavior::kIsolated, false, p);
    }
    benchmark::DoNotOptimize(p.text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_Llama3SplitOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Llama3Decode(benchmark::State& state) {
  const Setup& s = setup();
  std::vector<std::vector<TokenId>> encoded;
  for (const auto& d : s.docs) encoded.push_back(s.llama3.encode(d, false));
  for (auto _ : state) {
    for (const auto& ids : encoded) benchmark::DoNotOptimize(s.llama3.decode(ids));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}
BENCHMARK(BM_Llama3Decode)->Unit(benchmark::kMillisecond);

// Llama 2 layout: the normalizer makes each document one word of "▁"-joined text; the whole
// document goes through the heap merge loop. state.range(0) = document bytes.
void BM_Llama2EncodeLongWords(benchmark::State& state) {
  static const auto merges = [] {
    // Merges learned on "▁"-prefixed words of the corpus.
    const Setup& s = setup();
    std::unordered_map<std::string, int64_t> words;
    for (std::size_t k = 0; k < s.docs.size() / 4; ++k) {
      const std::string& d = s.docs[k];
      for (std::size_t b = 0, e; b < d.size(); b = e + 1) {
        e = std::min(d.find(' ', b), d.size());
        if (e > b) ++words["\u2581" + d.substr(b, e - b)];
      }
    }
    return vorlen::text::testing::train_bpe(words, 4000);
  }();
  std::vector<std::string> pieces;
  for (const auto& [l, r] : merges) {
    for (const auto& c : vorlen::text::testing::split_chars(l + r)) pieces.push_back(c);
  }
  static const Tokenizer tok = Tokenizer::from_json(vorlen::text::testing::llama2_tokenizer(pieces, merges).dump());
  const auto docs = make_corpus(2 << 20, static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  std::vector<TokenId> ids;
  for (auto _ : state) {
    for (const auto& d : docs) {
      ids.clear();
      tok.encode_into(d, ids);
    }
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Llama2EncodeLongWords)->Arg(1 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
