#include "vorlen/text/instruction_example.h"

#include <algorithm>
#include <unordered_map>

#include "vorlen/common/errors.h"

namespace vorlen::text {
namespace {

using OrderedJson = nlohmann::ordered_json;

std::string where(const RecordSource& s) { return str_cat(s.file, ": line ", s.line); }

[[noreturn]] void bad_field(const RecordSource& s, const std::string& field, const std::string& message) {
  throw FormatError(str_cat(where(s), ": ", field, ": ", message));
}

std::string found(const OrderedJson& v) {
  std::string text = v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return str_cat(v.type_name(), " ", text);
}

const std::string& string_field(const OrderedJson& obj, const char* key, const std::string& field,
                                const RecordSource& s) {
  auto it = obj.find(key);
  if (it == obj.end()) bad_field(s, field, "missing");
  if (!it->is_string()) bad_field(s, field, str_cat("expected a string, found ", found(*it)));
  return it->get_ref<const std::string&>();
}

TemplateValue to_value(const OrderedJson& j, const std::string& field, const RecordSource& s) {
  try {
    return TemplateValue::from_json(j, str_cat(where(s), ": ", field));
  } catch (const ValueError& e) {
    throw FormatError(e.what());
  }
}

// How many leading elements (bytes, ids) a and b share.
template <class Seq>
std::size_t common_prefix(const Seq& a, const Seq& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

// The start of the character holding byte `at` of UTF-8 `s`.
std::size_t char_floor(const std::string& s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Where tokenization of `text` (whose ids are `ids`) starts afresh: (byte, token) at the start of
// the text and around each special token, found by the special tokens' own text and checked by
// tokenizing each chunk alone. Just the start when the chunks do not reproduce `ids`.
using Cut = std::pair<std::size_t, std::size_t>;  // (byte, token)

std::vector<Cut> chunk_starts(const Tokenizer& tok, const std::string& text, const std::vector<TokenId>& ids) {
  const std::vector<Cut> whole = {{0, 0}};
  std::vector<Cut> starts = whole;
  std::unordered_map<TokenId, std::string> special;  // id -> its text, empty for a plain token
  std::size_t pos = 0;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    auto it = special.find(ids[t]);
    if (it == special.end()) {
      const std::string shown = tok.decode(&ids[t], 1, false);
      it = special.emplace(ids[t], tok.decode(&ids[t], 1, true) == shown ? std::string() : shown).first;
    }
    if (it->second.empty()) continue;
    const std::size_t at = text.find(it->second, pos);
    if (at == std::string::npos) return whole;
    starts.emplace_back(at, t);
    starts.emplace_back(at + it->second.size(), t + 1);
    pos = at + it->second.size();
  }
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t byte_end = k + 1 < starts.size() ? starts[k + 1].first : text.size();
    const std::size_t token_end = k + 1 < starts.size() ? starts[k + 1].second : ids.size();
    if (byte_end < starts[k].first || token_end < starts[k].second) return whole;
    const std::vector<TokenId> part =
        tok.encode(std::string_view(text).substr(starts[k].first, byte_end - starts[k].first), false);
    if (!std::equal(part.begin(), part.end(), ids.begin() + static_cast<std::ptrdiff_t>(starts[k].second),
                    ids.begin() + static_cast<std::ptrdiff_t>(token_end))) {
      return whole;
    }
  }
  return starts;
}

// The ids of `text` (no special tokens) and, per id, whether its text overlaps one of `spans`
// (sorted, disjoint byte ranges on character boundaries).
void tokenize_counted(const Tokenizer& tok, const std::string& text, const std::vector<TextSpan>& spans,
                      std::vector<TokenId>& ids, std::vector<uint8_t>& counts, const RecordSource& source) {
  ids = tok.encode(text, false);
  counts.assign(ids.size(), 0);
  if (spans.empty()) return;
  // Fast path: the parts between span boundaries, tokenized on their own, give the same ids.
  std::vector<std::size_t> cuts = {0, text.size()};
  for (const auto& [b, e] : spans) {
    cuts.push_back(b);
    cuts.push_back(e);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<TokenId> joined;
  std::vector<uint8_t> joined_counts;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const std::size_t before = joined.size();
    tok.encode_into(std::string_view(text).substr(cuts[k], cuts[k + 1] - cuts[k]), joined, false);
    const bool counted = std::any_of(spans.begin(), spans.end(),
                                     [&](const TextSpan& s) { return s.first <= cuts[k] && cuts[k] < s.second; });
    joined_counts.resize(joined.size(), 0);
    std::fill(joined_counts.begin() + static_cast<std::ptrdiff_t>(before), joined_counts.end(), counted ? 1 : 0);
  }
  if (joined == ids) {
    counts = std::move(joined_counts);
    return;
  }
  // The tokenizer joins text across a boundary (a normalizer that prepends to each text, a merge
  // over the boundary): place each boundary by tokenizing the text before it, from the start of
  // its chunk (tokenization starts afresh at special tokens).
  const std::vector<Cut> chunks = chunk_starts(tok, text, ids);
  auto chunk_of = [&](std::size_t boundary) {
    const auto it = std::upper_bound(chunks.begin(), chunks.end(), Cut{boundary, SIZE_MAX});
    return static_cast<std::size_t>(it - chunks.begin()) - 1;
  };
  // Bounded work: many parts inside one long chunk (a template that marks every few bytes)
  // would tokenize the chunk again and again.
  std::size_t work = 0;
  for (const auto& [b, e] : spans)
    for (std::size_t boundary : {b, e}) work += boundary - chunks[chunk_of(boundary)].first;
  if (work > 16 * text.size() + (std::size_t{1} << 20)) {
    throw ValueError(str_cat(where(source), ": placing ", spans.size(), " counted parts on tokens would tokenize ",
                             work, " bytes again; refused"));
  }
  auto token_at = [&](std::size_t boundary, bool end) {
    if (boundary >= text.size()) return ids.size();
    const std::size_t k = chunk_of(boundary);
    const auto [chunk_byte, chunk_token] = chunks[k];
    const std::size_t next_token = k + 1 < chunks.size() ? chunks[k + 1].second : ids.size();
    if (boundary == chunk_byte) return chunk_token;
    const std::vector<TokenId> prefix =
        tok.encode(std::string_view(text).substr(chunk_byte, boundary - chunk_byte), false);
    const auto chunk_begin = ids.begin() + static_cast<std::ptrdiff_t>(chunk_token);
    const auto chunk_end = ids.begin() + static_cast<std::ptrdiff_t>(next_token);
    const auto agree = static_cast<std::size_t>(
        std::mismatch(prefix.begin(), prefix.end(), chunk_begin, chunk_end).first - prefix.begin());
    // Where the prefix diverges, the token there holds text from both sides: it counts.
    return chunk_token + (end && agree < prefix.size() ? std::min(agree + 1, next_token - chunk_token) : agree);
  };
  for (const auto& [b, e] : spans) {
    const std::size_t first = token_at(b, false), last = token_at(e, true);
    for (std::size_t k = first; k < last; ++k) counts[k] = 1;
  }
}

InstructionExample prompt_completion(const std::string& prompt, const std::string& completion, const Tokenizer& tok,
                                     const RecordSource& s) {
  InstructionExample ex;
  ex.text = prompt + completion;
  std::vector<TokenId> plain;
  std::vector<uint8_t> plain_counts;
  const std::vector<TextSpan> spans = {{prompt.size(), ex.text.size()}};
  tokenize_counted(tok, ex.text, prompt.size() < ex.text.size() ? spans : std::vector<TextSpan>{}, plain, plain_counts,
                   s);
  // The special tokens the post-processor puts around the text: find the text's ids among them.
  ex.ids = tok.encode(ex.text, true);
  std::size_t at = 0;
  while (at + plain.size() <= ex.ids.size() && !std::equal(plain.begin(), plain.end(), ex.ids.begin() + at)) ++at;
  if (at + plain.size() > ex.ids.size()) {
    throw ValueError(str_cat(where(s), ": ", tok.source(),
                             " changes the text's tokens when it adds special tokens; cannot place the completion"));
  }
  ex.counts.assign(at, 0);
  ex.counts.insert(ex.counts.end(), plain_counts.begin(), plain_counts.end());
  ex.counts.resize(ex.ids.size(), 1);  // what the post-processor adds after the text (EOS)
  const auto eos = tok.eos_id();
  if (!eos) throw ValueError(str_cat(where(s), ": ", tok.source(), " has no EOS token to end the completion with"));
  if (ex.ids.empty() || ex.ids.back() != *eos) {
    ex.ids.push_back(*eos);
    ex.counts.push_back(1);
  }
  return ex;
}

InstructionExample conversation(const OrderedJson& record, const Tokenizer& tok, const ChatFormat& format,
                                const RecordSource& s) {
  const OrderedJson& messages = record.at("messages");
  if (!messages.is_array()) bad_field(s, "messages", str_cat("expected a list of messages, found ", found(messages)));
  if (messages.empty()) bad_field(s, "messages", "the list is empty");
  std::vector<std::string> roles;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const std::string field = str_cat("messages[", k, "]");
    const OrderedJson& m = messages[k];
    if (!m.is_object()) bad_field(s, field, str_cat("expected an object, found ", found(m)));
    roles.push_back(string_field(m, "role", field + ".role", s));
    string_field(m, "content", field + ".content", s);
  }
  if (!format.chat_template) {
    throw ValueError(str_cat(where(s), ": a \"messages\" record needs a chat template, and ",
                             format.source.empty() ? "the tokenizer" : format.source, " has none"));
  }
  const TemplateValue all = to_value(messages, "messages", s);
  std::optional<TemplateValue> tools;
  if (auto it = record.find("tools"); it != record.end() && !it->is_null()) tools = to_value(*it, "tools", s);
  auto render = [&](std::size_t n, bool prompt, std::vector<TextSpan>* generation) {
    const auto& items = all.as_list().items;
    const TemplateValue head =
        n == items.size() ? all : TemplateValue::list(std::vector<TemplateValue>(items.begin(), items.begin() + n));
    try {
      return format.render(head, prompt, tools ? &*tools : nullptr, generation);
    } catch (const TemplateError& e) {
      if (n == items.size()) throw ValueError(str_cat(where(s), ": ", e.what()));
      throw ValueError(str_cat(where(s), ": rendering the first ", n, " messages: ", e.what()));
    }
  };

  InstructionExample ex;
  std::vector<TextSpan> spans;
  if (format.chat_template->has_generation_blocks()) {
    ex.text = render(messages.size(), false, &spans);
  } else {
    ex.text = render(messages.size(), false, nullptr);
    // Each assistant message adds what rendering it adds to the conversation before it, less
    // the generation prompt (the header an assistant turn starts with).
    std::size_t done = 0;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      if (roles[k] != "assistant") continue;
      const std::string before = render(k, false, nullptr);
      const std::string prompted = render(k, true, nullptr);
      const std::string through = render(k + 1, false, nullptr);
      for (const auto& [n, head] : {std::pair<std::size_t, const std::string*>{k, &before}, {k + 1, &through}}) {
        if (ex.text.compare(0, head->size(), *head) != 0) {
          throw ValueError(str_cat(where(s), ": ", format.chat_template->name(), " renders messages[:", n,
                                   "] differently from the start of the whole conversation, so the assistant part "
                                   "of messages[",
                                   k,
                                   "] cannot be told apart (a template with {% generation %} "
                                   "blocks marks it)"));
        }
      }
      std::size_t begin = before.size();
      if (prompted.compare(0, before.size(), before) == 0) {
        // The prompt's text, where the assistant turn starts (after anything written before the
        // first message only once there is one, such as a BOS).
        const std::string_view prompt = std::string_view(prompted).substr(before.size());
        const std::size_t at = prompt.empty() ? std::string::npos : ex.text.find(prompt, before.size());
        if (at != std::string::npos && at + prompt.size() <= through.size()) begin = at + prompt.size();
      } else {
        begin = std::max(begin, char_floor(ex.text, common_prefix(prompted, ex.text)));
      }
      begin = std::max(begin, done);
      if (begin < through.size()) spans.emplace_back(begin, through.size());
      done = std::max(done, through.size());
    }
  }
  tokenize_counted(tok, ex.text, spans, ex.ids, ex.counts, s);
  return ex;
}

}  // namespace

InstructionExample make_instruction_example(std::string_view jsonl_line, const Tokenizer& tokenizer,
                                            const ChatFormat& format, const RecordSource& source) {
  OrderedJson record;
  try {
    record = OrderedJson::parse(jsonl_line.begin(), jsonl_line.end());
  } catch (const OrderedJson::parse_error& e) {
    throw FormatError(str_cat(where(source), ": not valid JSON (", e.what(), ")"));
  }
  if (!record.is_object()) throw FormatError(str_cat(where(source), ": expected a JSON object, found ", found(record)));
  const bool has_messages = record.contains("messages");
  const bool has_prompt = record.contains("prompt") || record.contains("completion");
  if (has_messages && has_prompt) {
    throw FormatError(str_cat(where(source), ": holds both \"messages\" and \"prompt\"/\"completion\"; use one form"));
  }
  if (has_messages) return conversation(record, tokenizer, format, source);
  if (!has_prompt) {
    throw FormatError(str_cat(where(source), ": expected \"prompt\" and \"completion\", or \"messages\""));
  }
  const std::string& prompt = string_field(record, "prompt", "prompt", source);
  const std::string& completion = string_field(record, "completion", "completion", source);
  return prompt_completion(prompt, completion, tokenizer, source);
}

}  // namespace vorlen::text
