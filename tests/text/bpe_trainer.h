// A small byte-level BPE trainer for fixtures and the benchmark: counts adjacent symbol pairs
// over word frequencies and merges the most frequent pair (ties: the smallest pair), as many
// times as asked. Pair counts are updated incrementally through an index of the words each pair
// occurs in, so a few thousand merges over a megabyte-sized corpus take about a second.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tests/text/reference.h"

namespace vorlen::text::testing {

using Merge = std::pair<std::string, std::string>;

/// Learns up to `count` merges from byte-level words with their frequencies.
inline std::vector<Merge> train_bpe(const std::unordered_map<std::string, int64_t>& word_counts, int count) {
  struct Word {
    std::vector<std::string> symbols;
    int64_t freq;
  };
  std::vector<Word> words;
  words.reserve(word_counts.size());
  for (const auto& [w, f] : word_counts) words.push_back({split_chars(w), f});
  std::sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.symbols < b.symbols; });

  // Pair counts, and the same ordered by (count descending, pair ascending) to find the best.
  std::map<Merge, int64_t> pair_count;
  std::set<std::pair<int64_t, Merge>> ordered;
  std::map<Merge, std::set<std::size_t>> where;
  auto update = [&](const Merge& p, int64_t delta) {
    int64_t& c = pair_count[p];
    if (c > 0) ordered.erase({-c, p});
    c += delta;
    if (c > 0) ordered.insert({-c, p});
  };
  auto add_pairs = [&](std::size_t w, int64_t sign) {
    const auto& s = words[w].symbols;
    for (std::size_t k = 0; k + 1 < s.size(); ++k) {
      const Merge p{s[k], s[k + 1]};
      update(p, sign * words[w].freq);
      if (sign > 0) where[p].insert(w);
    }
  };
  for (std::size_t w = 0; w < words.size(); ++w) add_pairs(w, +1);

  std::vector<Merge> merges;
  while (static_cast<int>(merges.size()) < count && !ordered.empty()) {
    const Merge m = ordered.begin()->second;
    merges.push_back(m);
    const std::string joined = m.first + m.second;
    const std::set<std::size_t> affected = std::move(where[m]);
    where.erase(m);
    for (std::size_t w : affected) {
      add_pairs(w, -1);
      auto& s = words[w].symbols;
      std::vector<std::string> next;
      for (std::size_t k = 0; k < s.size(); ++k) {
        if (k + 1 < s.size() && s[k] == m.first && s[k + 1] == m.second) {
          next.push_back(joined);
          ++k;
        } else {
          next.push_back(s[k]);
        }
      }
      s.swap(next);
      add_pairs(w, +1);
    }
  }
  return merges;
}

}  // namespace vorlen::text::testing
