/*
 * Turns words into token ids by byte-pair merging. parse checks the JSON and copies it into a
 * BpeSpec; build resolves its tokens to ids, fills the lookup tables and decides whether words may
 * be cut at "▁". When encoding, tokenize makes those cuts, tokenize_word answers a piece from the
 * vocabulary or the per-thread cache, and merge_word computes it on a miss. Models used on one
 * thread share the cache, so entries carry the serial of the model that wrote them.
 */
#include "vorlen/text/bpe.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vorlen/text/utf8.h"

namespace vorlen::text {
namespace {

// Starts at 1 because owner 0 marks an empty cache slot.
std::atomic<uint32_t> next_serial{1};

// The SentencePiece space marker "▁".
constexpr std::string_view kMarker = "\u2581";

// Per-thread cache of word -> ids, direct-mapped. A slot holds a word of up to kWordBytes and
// up to kIds ids; longer words are not cached (they are rare, and long ones are not repeated).
constexpr std::size_t kCacheSlots = 8192;
// Both bounds must stay below 256, as CacheSlot keeps the two counts in uint8_t.
constexpr std::size_t kWordBytes = 40;
constexpr std::size_t kIds = 10;
// Words of up to this many symbols merge by scanning instead of through the heap.
constexpr int32_t kShortWord = 48;

struct CacheSlot {
  uint64_t hash = 0;
  uint32_t owner = 0;  // 0: empty
  uint8_t word_len = 0, id_count = 0;
  char word[kWordBytes];
  int32_t ids[kIds];
};

// Allocated on a thread's first call and freed when the thread ends. word and ids start
// uninitialized and are read only once owner matches a model's serial.
CacheSlot* cache_slots() {
  thread_local std::unique_ptr<CacheSlot[]> slots(new CacheSlot[kCacheSlots]);
  return slots.get();
}

struct Symbol {
  int32_t id;
  int32_t prev, next;  // -1 at the ends
  bool live;
};

// A possible merge of the symbol at pos with its successor, giving id. It can go stale while
// queued, so merge_word checks it again when popped.
struct Candidate {
  int32_t rank, pos, id;
  // std heap functions build a max-heap; order so the smallest (rank, pos) is on top.
  bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
};

std::string byte_token(int b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", b);
  return buf;
}

}  // namespace

BpeModel::BpeModel() : small_char_ids_(0x800, -1), serial_(next_serial.fetch_add(1)) {
  std::fill(std::begin(byte_ids_), std::end(byte_ids_), -1);
}

std::unique_ptr<BpeModel> BpeModel::parse(const Json& j, const JsonPlace& at) {
  expect_keys(j, at,
              {"type", "dropout", "unk_token", "continuing_subword_prefix", "end_of_word_suffix", "fuse_unk",
               "byte_fallback", "ignore_merges", "vocab", "merges"});
  if (!member(j, "dropout").is_null()) at.key("dropout").fail("only null (no dropout) is supported");
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    const Json& v = member(j, key);
    if (!v.is_null() && !(v.is_string() && v.get<std::string>().empty())) {
      at.key(key).fail(str_cat("only null is supported, found ", v.dump()));
    }
  }
  BpeSpec spec;
  spec.byte_fallback = get_bool(j, "byte_fallback", at, false);
  spec.fuse_unk = get_bool(j, "fuse_unk", at, false);
  spec.ignore_merges = get_bool(j, "ignore_merges", at, false);

  const Json& vocab = member(j, "vocab");
  if (!vocab.is_object()) at.key("vocab").fail(vocab.is_null() ? "missing" : "expected an object");
  spec.vocab.reserve(vocab.size());
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    // The range check makes the narrowing to int32_t lossless and leaves negative values free to
    // mean "no id".
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() >= (int64_t(1) << 31)) {
      at.key("vocab").fail(str_cat("token '", it.key(), "' has id ", it->dump(), ", not an integer in [0, 2^31)"));
    }
    spec.vocab.emplace_back(it.key(), static_cast<int32_t>(it->get<int64_t>()));
  }
  if (!member(j, "unk_token").is_null()) spec.unk_token = get_string(j, "unk_token", at);

  const Json& merges = member(j, "merges");
  if (merges.is_null()) at.key("merges").fail("missing");
  if (!merges.is_array()) at.key("merges").fail("expected an array");
  spec.merges.reserve(merges.size());
  for (std::size_t r = 0; r < merges.size(); ++r) {
    const Json& e = merges[r];
    if (e.is_string()) {
      const std::string& s = e.get_ref<const std::string&>();
      // "h e" splits into "h" and "e". A token that itself contains a space needs the two-element
      // array form.
      const std::size_t sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
        at.key("merges").index(r).fail(str_cat("expected two tokens separated by one space, found '", s, "'"));
      }
      spec.merges.emplace_back(s.substr(0, sp), s.substr(sp + 1));
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      spec.merges.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    } else {
      at.key("merges").index(r).fail(str_cat("expected \"a b\" or [\"a\", \"b\"], found ", e.dump()));
    }
  }
  return build(spec, at);
}

// The vocabulary is loaded first because the byte tokens, the unk token and the merges are looked
// up in it.
std::unique_ptr<BpeModel> BpeModel::build(const BpeSpec& spec, const JsonPlace& at) {
  std::unique_ptr<BpeModel> m(new BpeModel());
  m->byte_fallback_ = spec.byte_fallback;
  m->fuse_unk_ = spec.fuse_unk;
  m->ignore_merges_ = spec.ignore_merges;

  // Vocabulary.
  m->tokens_ = IdMap<std::string>(spec.vocab.size());
  for (const auto& [token, id] : spec.vocab) {
    if (id < 0) at.key("vocab").fail(str_cat("token '", token, "' has the negative id ", id));
    if (const std::string* other = m->tokens_.find(id))
      at.key("vocab").fail(str_cat("id ", id, " is given to both '", *other, "' and '", token, "'"));
    m->tokens_.insert(id, token);
    m->vocab_.insert(token, id);
    std::size_t n = 0;
    if (!token.empty()) {
      // Only a token of exactly one code point enters the table: "é" consumes both its bytes and
      // sets entry 0xE9, while "ab" stops after one byte of two and is left to vocab_.
      const char32_t cp = next_code_point(token, n);
      if (n == token.size() && cp < 0x800) m->small_char_ids_[cp] = id;
    }
  }
  m->byte_fallback_complete_ = true;
  for (int b = 0; b < 256; ++b) {
    m->byte_ids_[b] = m->vocab_.find(byte_token(b));
    if (m->byte_ids_[b] < 0) m->byte_fallback_complete_ = false;
  }

  // Unknown token: looked up when first needed, as a file may name one it never uses.
  if (spec.unk_token) {
    m->unk_token_ = *spec.unk_token;
    m->unk_id_ = m->vocab_.find(m->unk_token_);
    // A miss is stored instead of failing here, so the model still loads and merge_word throws
    // only if a character needs the unk token.
    if (m->unk_id_ < 0) m->unk_id_ = -2;
  }

  // Merges: rank = position in the list.
  bool crossing = false;
  for (std::size_t r = 0; r < spec.merges.size(); ++r) {
    const auto& [left, right] = spec.merges[r];
    const int32_t a = m->vocab_.find(left), b = m->vocab_.find(right), c = m->vocab_.find(left + right);
    for (auto [id, tok] : {std::pair{a, &left}, std::pair{b, &right}}) {
      if (id < 0) at.key("merges").index(r).fail(str_cat("token '", *tok, "' is not in the vocabulary"));
    }
    if (c < 0) at.key("merges").index(r).fail(str_cat("merged token '", left, right, "' is not in the vocabulary"));
    m->merges_.insert(a, b, {static_cast<int32_t>(r), c});
    // A merge result with "▁" right after another character could cross a cut point.
    const std::string joined = left + right;
    // The search starts at 1 because a leading "▁" crosses nothing. "▁the" and "▁▁" keep cutting
    // possible; "a▁" has the marker at byte 1 after a letter and rules cutting out for the whole
    // model.
    for (std::size_t p = joined.find(kMarker, 1); p != std::string::npos && !crossing;
         p = joined.find(kMarker, p + 1)) {
      crossing = !(p >= kMarker.size() && joined.compare(p - kMarker.size(), kMarker.size(), kMarker) == 0);
    }
  }
  // ignore_merges must look up the uncut word. "▁" also needs its own token: otherwise it becomes
  // byte tokens, whose merges do not show the marker in their text, or an unk that fuse_unk should
  // join with one before the cut.
  m->cut_at_marker_ = !m->ignore_merges_ && !crossing && m->vocab_.find(kMarker) >= 0;
  return m;
}

int32_t BpeModel::char_id(std::string_view ch) const {
  std::size_t n = 0;
  const char32_t cp = next_code_point(ch, n);
  if (cp < 0x800) return small_char_ids_[cp];
  return vocab_.find(ch);
}

void BpeModel::tokenize(std::string_view word, std::vector<int32_t>& out) const {
  if (!cut_at_marker_) {
    tokenize_word(word, out);
    return;
  }
  std::size_t start = 0;
  // For "▁a▁▁b" the loop cuts at byte 4, skips byte 7 because a "▁" ends right before it, and
  // leaves "▁▁b" for the call after the loop.
  for (std::size_t p = word.find(kMarker, 1); p != std::string_view::npos; p = word.find(kMarker, p + 1)) {
    if (p >= kMarker.size() && word.compare(p - kMarker.size(), kMarker.size(), kMarker) == 0) continue;
    tokenize_word(word.substr(start, p - start), out);
    start = p;
  }
  tokenize_word(word.substr(start), out);
}

void BpeModel::tokenize_word(std::string_view word, std::vector<int32_t>& out) const {
  if (word.empty()) return;
  const uint64_t h = hash_bytes(word.data(), word.size());
  if (ignore_merges_) {
    const int32_t id = vocab_.find_hashed(word, h);
    if (id >= 0) {
      out.push_back(id);
      return;
    }
  }
  if (word.size() > kWordBytes) {
    merge_word(word, out);
    return;
  }
  // The mask needs kCacheSlots to be a power of two. Mixing in the serial sends the same word of
  // different models to different slots in most cases, so they rarely evict each other's entry for
  // it.
  CacheSlot& slot = cache_slots()[(h ^ (uint64_t(serial_) * 0x9E3779B97F4A7C15ull)) & (kCacheSlots - 1)];
  // The hash only filters; the byte comparison decides, so words with equal hashes are told apart.
  if (slot.owner == serial_ && slot.hash == h && slot.word_len == word.size() &&
      std::memcmp(slot.word, word.data(), word.size()) == 0) {
    out.insert(out.end(), slot.ids, slot.ids + slot.id_count);
    return;
  }
  // out may already hold ids of earlier words, so the result is what lies beyond this size. If
  // merge_word throws, the slot keeps its old entry.
  const std::size_t before = out.size();
  merge_word(word, out);
  const std::size_t n = out.size() - before;
  if (n <= kIds) {
    slot.owner = serial_;
    slot.hash = h;
    slot.word_len = static_cast<uint8_t>(word.size());
    slot.id_count = static_cast<uint8_t>(n);
    std::memcpy(slot.word, word.data(), word.size());
    std::copy(out.begin() + before, out.end(), slot.ids);
  }
}

void BpeModel::merge_word(std::string_view word, std::vector<int32_t>& out) const {
  // Scratch buffers kept between calls for their capacity. They are cleared on entry because a
  // call that threw leaves symbols behind.
  thread_local std::vector<Symbol> symbols;
  thread_local std::vector<Candidate> heap;
  symbols.clear();
  heap.clear();
  auto push = [&](int32_t id) {
    const auto k = static_cast<int32_t>(symbols.size());
    symbols.push_back({id, k - 1, -1, true});
    if (k > 0) symbols[k - 1].next = k;
  };

  // 1. Characters to symbols.
  bool unk_pending = false;
  // An unk is held back until the next known character or the end, so that a run can fuse. For a,
  // two unknown characters and b, fuse_unk gives a, unk, b; without it the second flushes the
  // first, giving a, unk, unk, b. Flushing must come before any other push to keep the ids in
  // order.
  auto flush_unk = [&] {
    if (unk_pending) push(unk_id_);
    unk_pending = false;
  };
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t start = i;
    i += utf8_length(static_cast<unsigned char>(word[i]));
    const std::string_view ch = word.substr(start, i - start);
    const int32_t id = char_id(ch);
    if (id >= 0) {
      flush_unk();
      push(id);
      continue;
    }
    // Decided per character: if one of its bytes has no token, the whole character takes the unk
    // path and no partial bytes are emitted.
    bool bytes_ok = byte_fallback_;
    for (std::size_t k = 0; bytes_ok && k < ch.size(); ++k)
      bytes_ok = byte_ids_[static_cast<unsigned char>(ch[k])] >= 0;
    if (bytes_ok) {
      flush_unk();
      for (unsigned char b : ch) push(byte_ids_[b]);
      continue;
    }
    // out is written only after merging, so a throw here adds nothing for this word.
    if (unk_id_ == -1) {
      std::size_t n = 0;
      throw ValueError(str_cat("character ", code_point_name(next_code_point(ch, n)), " of the pre-token '", word,
                               "' has no token, and the BPE model has ",
                               byte_fallback_ ? "no complete set of <0xXX> byte tokens" : "no byte fallback",
                               " and no unk_token"));
    }
    if (unk_id_ == -2) throw ValueError(str_cat("the BPE unk_token '", unk_token_, "' is not in the vocabulary"));
    if (!(unk_pending && fuse_unk_)) flush_unk();
    unk_pending = true;
  }
  flush_unk();

  // 2. Merges, lowest (rank, position) first. Short words: scan the pair ranks (quadratic with
  // tiny constants); long words: a heap of candidates.
  const auto n = static_cast<int32_t>(symbols.size());
  if (n <= kShortWord) {
    // Entry k of ranks and merged describes the pair (k, k + 1), so m symbols have m - 1
    // meaningful entries. INT32_MAX stands for a pair without a merge.
    int32_t ids[kShortWord], ranks[kShortWord], merged[kShortWord];
    int32_t m = n;
    for (int32_t k = 0; k < m; ++k) ids[k] = symbols[k].id;
    auto rank_at = [&](int32_t k) {
      const PairTable::Merge mg = merges_.find(ids[k], ids[k + 1]);
      ranks[k] = mg.rank < 0 ? INT32_MAX : mg.rank;
      merged[k] = mg.id;
    };
    for (int32_t k = 0; k + 1 < m; ++k) rank_at(k);
    while (m > 1) {
      int32_t best = 0;
      for (int32_t k = 1; k + 1 < m; ++k)
        if (ranks[k] < ranks[best]) best = k;
      if (ranks[best] == INT32_MAX) break;
      // Only pairs touching the merged symbol need a new lookup; those further right shift down.
      // With merges u+g (rank 0) and h+ug (rank 1), "hug" starts with ranks [none, 0]: best is 1,
      // the ids become [h, ug], and rank_at(0) finds rank 1, which leaves [hug].
      ids[best] = merged[best];
      for (int32_t k = best + 1; k + 1 < m; ++k) {
        ids[k] = ids[k + 1];
        ranks[k] = ranks[k + 1];
        merged[k] = merged[k + 1];
      }
      --m;
      if (best > 0) rank_at(best - 1);
      if (best + 1 < m) rank_at(best);
    }
    out.insert(out.end(), ids, ids + m);
    return;
  }
  for (int32_t k = 0; k + 1 < n; ++k) {
    const PairTable::Merge m = merges_.find(symbols[k].id, symbols[k + 1].id);
    if (m.rank >= 0) heap.push_back({m.rank, k, m.id});
  }
  std::make_heap(heap.begin(), heap.end());
  auto consider = [&](int32_t left) {
    const int32_t right = symbols[left].next;
    if (right < 0) return;
    const PairTable::Merge m = merges_.find(symbols[left].id, symbols[right].id);
    if (m.rank < 0) return;
    heap.push_back({m.rank, left, m.id});
    std::push_heap(heap.begin(), heap.end());
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate top = heap.back();
    heap.pop_back();
    Symbol& left = symbols[top.pos];
    // A symbol merged away keeps its id and next, so its old entries could still match the table;
    // live is what rejects them.
    if (!left.live || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    // Stale entry: the pair at this position changed since it was queued.
    const PairTable::Merge now = merges_.find(left.id, right.id);
    if (now.rank != top.rank || now.id != top.id) continue;
    // The merged symbol stays at the left position, so positions keep their order and ties still
    // go to the leftmost pair. Old entries of the neighbouring pairs stay queued until the checks
    // above weed them out.
    left.id = top.id;
    right.live = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = top.pos;
    if (left.prev >= 0) consider(left.prev);
    consider(top.pos);
  }

  // 3. Surviving symbols in order (symbol 0 always survives: merges keep the left one).
  for (int32_t k = n > 0 ? 0 : -1; k >= 0; k = symbols[k].next) out.push_back(symbols[k].id);
}

}  // namespace vorlen::text
