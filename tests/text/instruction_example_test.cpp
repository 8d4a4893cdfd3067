// Instruction examples on the tokenizers the text tests build (a byte-level BPE of the Llama 3
// layout and a SentencePiece-style BPE of the Llama 2 layout): the laid-out text against Jinja2,
// the ids against encoding that text whole, and the counted tokens against where each
// template writes an assistant's part; the prompt/completion layout; the chat settings of
// tokenizer_config.json; and records refused by line and field.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <type_traits>

#include "tests/text/bpe_trainer.h"
#include "tests/text/chat_fixtures.h"
#include "vorlen/common/errors.h"
#include "vorlen/text/instruction_example.h"

namespace vorlen::text {
namespace {

using testing::Json;
using testing::message;

// Runs each record through make_instruction_example and compares its text, ids and counts with
// values worked out another way: Jinja2's rendering, a plain encode of the whole text, or ids
// written by hand. Two tokenizers are trained once and shared by the tests, which refer to them by
// position, byte-level first and SentencePiece-style second. The helpers turn counted ids back
// into text, so that they can be compared with the part of the template's output an assistant
// message is expected to add. Failing records are checked by exception type and by a fragment of
// the message.
const std::string kSp = "\u2581";

// The text of ids as the tokenizer's pieces spell it: byte-level pieces decode exactly;
// SentencePiece pieces have "▁" for a space and <0xXX> for a byte.
std::string spelled(const Tokenizer& tok, const std::vector<TokenId>& ids, bool sentencepiece) {
  // The expected parts contain end-of-turn tokens such as <|eot_id|>, so the text compared with
  // them has to keep special tokens.
  if (!sentencepiece) return tok.decode(ids, false);
  std::string out;
  // The pieces are joined by hand because this tokenizer's decoder strips a leading space, which
  // would hide a "▁" at the start of a run.
  for (TokenId id : ids) {
    std::string piece = tok.id_to_token(id);
    // A byte token has exactly six characters, so "<unk>" and "</s>" don't match. "<0xE2>" gives
    // the byte 226, and consecutive byte tokens join up into one UTF-8 character again.
    if (piece.size() == 6 && piece.rfind("<0x", 0) == 0) {
      out += static_cast<char>(std::stoi(piece.substr(3, 2), nullptr, 16));
      continue;
    }
    // Each pass replaces one three-byte "▁" by a single space, so the search runs out after the
    // last one.
    for (std::size_t at; (at = piece.find(kSp)) != std::string::npos;) piece.replace(at, kSp.size(), " ");
    out += piece;
  }
  return out;
}

// The maximal runs of counted ids.
std::vector<std::vector<TokenId>> counted_runs(const InstructionExample& ex) {
  // Ids 9 5 6 7 8 with counts 0 1 1 0 1 give the runs {5, 6} and {8}. Two counted parts with no
  // uncounted token between them would come out as one run, so the caller relies on the template
  // writing something, such as a role header, between assistant parts.
  std::vector<std::vector<TokenId>> runs;
  for (std::size_t k = 0; k < ex.ids.size(); ++k) {
    if (!ex.counts[k]) continue;
    // The test for k == 0 comes first so that counts[k - 1] is not read before the start.
    if (k == 0 || !ex.counts[k - 1]) runs.emplace_back();
    runs.back().push_back(ex.ids[k]);
  }
  return runs;
}

// Does what Python's strip() does for ASCII whitespace, which is how a template's trim filter cuts
// a message: " a b " becomes "a b". Unicode spaces such as U+00A0 stay.
std::string py_strip(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  // A text of nothing but whitespace has to return here, since substr would throw for a start at
  // npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// One tokenizer to run the tests on. The name appears in failure messages, and the flag selects
// how ids are turned back into text and whether expected parts need the extra spaces.
struct TokenizerCase {
  const char* name;
  Tokenizer tok;
  bool sentencepiece;
};

// The first text holds words the templates write around messages and the conversations supply the
// messages themselves, so the trained merges apply to the text being tested. The random texts add
// characters of other scripts, digit runs and unusual spaces.
std::vector<std::string> training_texts() {
  std::vector<std::string> texts = {"[INST] <<SYS>> [/INST] Be brief. Hello there system user assistant quote and"};
  for (const Json& c : testing::conversations())
    for (const Json& m : c) texts.push_back(m["content"].get<std::string>());
  // A fixed seed gives the same texts, and so the same merges and ids, on each run.
  std::mt19937 rng(3);
  for (int d = 0; d < 100; ++d) texts.push_back(testing::random_text(rng, 20));
  return texts;
}

// Appends special tokens after the highest id in use. The document is taken by value, so the
// caller's copy stays as it was. Contents are not compared with the tokens already present, so
// pass only new ones.
Json extra_tokens(Json j, std::initializer_list<const char*> tokens) {
  int next = 0;
  // Both lists have to be searched: in the Llama 3 layout the added tokens lie above the
  // vocabulary, while in the Llama 2 layout they are 0 to 2 and the vocabulary reaches higher.
  for (const auto& v : j["model"]["vocab"]) next = std::max(next, v.get<int>() + 1);
  for (const auto& t : j["added_tokens"]) next = std::max(next, t["id"].get<int>() + 1);
  for (const char* t : tokens) j["added_tokens"].push_back(testing::added_token(next++, t));
  return j;
}

const std::vector<TokenizerCase>& tokenizers() {
  // Training runs once, on first use, and the static result is shared by the tests. Tests index it
  // directly, so the order of the two entries matters.
  static const std::vector<TokenizerCase> cases = [] {
    std::unordered_map<std::string, int64_t> bl_words, sp_words;
    for (const std::string& text : training_texts()) {
      // Words for the byte-level tokenizer are cut by the Llama 3 pattern and spelled in
      // byte-level characters, the same form its vocabulary uses.
      for (const auto& piece : testing::ref_split(text, false)) ++bl_words[testing::bl(piece)];
      // Words for the other tokenizer are cut at spaces, each beginning with "▁": "a b" counts
      // "▁a" and "▁b", and a double space also counts a bare "▁".
      std::string word = kSp;
      for (char c : text) {
        if (c == ' ') {
          ++sp_words[word];
          word.clear();
          word = kSp;
        } else {
          word += c;
        }
      }
      // The last word has no space after it, so it is counted after the loop.
      ++sp_words[word];
    }
    const auto bl_merges = testing::train_bpe(bl_words, 300);
    const auto sp_merges = testing::train_bpe(sp_words, 200);
    // The characters the merges are built from need vocabulary entries of their own. Repeats are
    // dropped by llama2_tokenizer, and a character in no merge is left to the byte fallback.
    std::vector<std::string> pieces;
    for (const auto& [l, r] : sp_merges)
      for (const auto& ch : testing::split_chars(l + r)) pieces.push_back(ch);
    // Each tokenizer is given the markers that the other layout or ChatML uses, so a template's
    // markers are single tokens on both.
    const Json byte_level =
        extra_tokens(testing::llama3_tokenizer(bl_merges),
                     {"<|start_header_id|>", "<|end_header_id|>", "<|im_start|>", "<|im_end|>", "<s>", "</s>"});
    const Json sp = extra_tokens(
        testing::llama2_tokenizer(pieces, sp_merges),
        {"<|begin_of_text|>", "<|eot_id|>", "<|start_header_id|>", "<|end_header_id|>", "<|im_start|>", "<|im_end|>"});
    return std::vector<TokenizerCase>{
        {"byte-level", Tokenizer::from_json(byte_level.dump(), R"({"eos_token": "<|eot_id|>"})"), false},
        {"sentencepiece", Tokenizer::from_json(sp.dump(), R"({"bos_token": "<s>", "eos_token": "</s>"})"), true},
    };
  }();
  return cases;
}

// Goes through the JSON of a tokenizer config, as a real model's template would, so errors in the
// template carry the name tokenizer_config.json that a later test looks for.
ChatFormat format_for(const char* source, const char* bos, const char* eos) {
  return ChatFormat::from_tokenizer_config(
      Json{{"bos_token", bos}, {"eos_token", eos}, {"chat_template", source}}.dump(), "tokenizer_config.json");
}

// Where each template writes what an assistant message adds: its content (as the template
// trims it) and the end of its turn.
std::string assistant_part(const std::string& name, const std::string& content) {
  if (name == "llama2") return " " + py_strip(content) + " </s>";
  if (name == "llama3") return py_strip(content) + "<|eot_id|>";
  if (name == "mistral") return " " + content + "</s>";
  return content + "<|im_end|>\n";
}

// A SentencePiece-style tokenizer prepends "▁" to each stretch of text after a special token.
std::string as_sentencepiece_spells(std::string part) {
  // "x<|im_end|>\n" becomes "x<|im_end|> \n", since the newline is a new stretch of text. "x</s>"
  // stays as it is, because nothing follows the token.
  for (const char* special : {"<|im_end|>", "<|eot_id|>", "</s>"}) {
    const std::size_t at = part.find(special);
    const std::size_t after = at + std::strlen(special);
    // The check for npos also keeps a wrapped `after` from being used when the token is absent.
    if (at != std::string::npos && after < part.size()) part.insert(after, " ");
  }
  return part;
}

// dump() without an indent writes one line and escapes newlines inside the content, so the result
// is a valid JSONL record.
std::string line_of(const Json& messages) { return Json{{"messages", messages}}.dump(); }

TEST(InstructionExample, ConversationsMatchJinjaAndCountAssistantParts) {
  if (!testing::have_python()) GTEST_SKIP() << testing::kPython << " is missing: no Jinja2 oracle";
  const auto conversations = testing::conversations();
  std::vector<std::pair<std::string, Json>> cases;
  // Templates form the outer loop and conversations the inner one; the checks below get both back
  // from the index k, so the nesting must not change.
  for (const auto& t : testing::kChatTemplates) {
    const bool llama3 = std::string(t.name) == "llama3";
    for (const Json& c : conversations) {
      cases.emplace_back(t.source, Json{{"messages", c},
                                        {"add_generation_prompt", false},
                                        {"bos_token", llama3 ? "<|begin_of_text|>" : "<s>"},
                                        {"eos_token", llama3 ? "<|eot_id|>" : "</s>"}});
    }
  }
  // All cases are rendered in one call, and the results are then used for both tokenizers.
  const auto expected = testing::jinja_render(cases);
  // Has to stop the test on a mismatch, because expected[k] is read for each case below.
  ASSERT_EQ(expected.size(), cases.size());
  // The two counters show at the end that both accepted and refused conversations were really
  // reached.
  int checked = 0, refused = 0;
  for (const TokenizerCase& tc : tokenizers()) {
    for (std::size_t k = 0; k < cases.size(); ++k) {
      // With 10 conversations, for example, case 23 is template 2 with conversation 3.
      const auto& t = testing::kChatTemplates[k / conversations.size()];
      const Json& conversation = conversations[k % conversations.size()];
      const Json& vars = cases[k].second;
      const ChatFormat format = format_for(t.source, vars["bos_token"].get<std::string>().c_str(),
                                           vars["eos_token"].get<std::string>().c_str());
      SCOPED_TRACE(::testing::Message() << tc.name << " tokenizer, " << t.name << " template, " << conversation.dump());
      // The line number differs from case to case, so the message check proves that the given
      // position is reported and not a constant.
      const RecordSource where{"train.jsonl", static_cast<int64_t>(k + 1)};
      // Where Jinja2 raises an error, the library has to refuse the record too, with a ValueError
      // that names the line and contains Jinja2's own message.
      if (!expected[k].ok) {
        try {
          make_instruction_example(line_of(conversation), tc.tok, format, where);
          ADD_FAILURE() << "accepted what the template refuses: " << expected[k].error;
        } catch (const ValueError& e) {
          EXPECT_NE(std::string(e.what()).find(str_cat("train.jsonl: line ", k + 1, ": ")), std::string::npos)
              << e.what();
          EXPECT_NE(std::string(e.what()).find(expected[k].error), std::string::npos) << e.what();
          ++refused;
        }
        continue;
      }
      const InstructionExample ex = make_instruction_example(line_of(conversation), tc.tok, format, where);
      EXPECT_EQ(ex.text, expected[k].text);
      // The ids must equal those of the whole text encoded at once; encoding part by part could
      // split tokens differently at the seams.
      EXPECT_EQ(ex.ids, tc.tok.encode(ex.text, false));
      // Has to hold before counted_runs, which reads counts at each index of ids.
      ASSERT_EQ(ex.counts.size(), ex.ids.size());
      std::vector<std::string> parts;
      for (const Json& m : conversation)
        if (m["role"] == "assistant") parts.push_back(assistant_part(t.name, m["content"].get<std::string>()));
      const auto runs = counted_runs(ex);
      // One run for each assistant message. It stops the test on a mismatch, as the loop below
      // indexes parts by run.
      ASSERT_EQ(runs.size(), parts.size());
      for (std::size_t r = 0; r < runs.size(); ++r) {
        EXPECT_EQ(spelled(tc.tok, runs[r], tc.sentencepiece),
                  tc.sentencepiece ? as_sentencepiece_spells(parts[r]) : parts[r]);
      }
      ++checked;
    }
  }
  EXPECT_EQ(refused, (2 + 3) * 2);  // Llama 2 refuses two role orders, Mistral three; on both tokenizers
  // Keeps the test from passing when nearly all cases were refused.
  EXPECT_GT(checked, 40);
}

TEST(InstructionExample, GenerationBlocksGiveTheSameCountsAsPrefixRendering) {
  const ChatFormat plain = format_for(testing::kChatMLTemplate, "<s>", "</s>");
  // The generation block holds the content and the end of the turn but leaves the role header
  // outside, the same span that counts for an assistant message without the markers.
  const ChatFormat marked = format_for(
      "{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\n' }}{% if message['role'] == "
      "'assistant' %}{% generation %}{{ message['content'] + '<|im_end|>\n' }}{% endgeneration %}{% else %}"
      "{{ message['content'] + '<|im_end|>\n' }}{% endif %}{% endfor %}",
      "<s>", "</s>");
  for (const TokenizerCase& tc : tokenizers()) {
    for (const Json& c : testing::conversations()) {
      const auto a = make_instruction_example(line_of(c), tc.tok, plain, {"x.jsonl", 1});
      const auto b = make_instruction_example(line_of(c), tc.tok, marked, {"x.jsonl", 1});
      EXPECT_EQ(a.text, b.text);
      EXPECT_EQ(a.ids, b.ids);
      // Equal text and ids alone would not show where the counted part begins and ends, so the
      // counts are compared as well.
      EXPECT_EQ(a.counts, b.counts) << tc.name << " " << c.dump();
    }
  }
}

TEST(InstructionExample, PromptCompletionLayout) {
  // Covers an empty prompt, an empty completion, multi-byte characters on both sides, and
  // completions that begin with a space, where a token boundary is likely to move.
  struct Case {
    std::string prompt, completion;
  } cases[] = {{"2+2=", "4"},         {"Question: why?\n", " Because it is."}, {"", "only a completion"},
               {"only a prompt", ""}, {"caf\u00e9", " \U0001F600 ok"},         {"Hello", " world"}};
  for (const TokenizerCase& tc : tokenizers()) {
    // Both shared tokenizers are configured with an EOS token, so the optional holds a value.
    const TokenId eos = *tc.tok.eos_id();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << tc.name << " '" << c.prompt << "' + '" << c.completion << "'");
      const std::string line = Json{{"prompt", c.prompt}, {"completion", c.completion}}.dump();
      // An empty ChatFormat is enough, since this record kind uses no chat template.
      const InstructionExample ex = make_instruction_example(line, tc.tok, ChatFormat{}, {"x.jsonl", 3});
      // Prompt and completion are joined before encoding, so a token may span the seam, and EOS
      // follows the whole.
      std::vector<TokenId> want = tc.tok.encode(c.prompt + c.completion);
      want.push_back(eos);
      EXPECT_EQ(ex.ids, want);
      // Where the prompt's own tokens start the whole text's, exactly the rest counts.
      const std::vector<TokenId> prompt_ids = tc.tok.encode(c.prompt);
      // The counts built below are right only if the prompt's tokens are unchanged at the start of
      // the whole text, so this is asserted first.
      ASSERT_TRUE(std::equal(prompt_ids.begin(), prompt_ids.end(), want.begin()));
      std::vector<uint8_t> counts(want.size(), 1);
      // Clears the prompt's tokens, BOS included, and leaves the completion and EOS at 1. With an
      // empty completion, EOS alone counts.
      std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(prompt_ids.size()), 0);
      EXPECT_EQ(ex.counts, counts);
    }
  }
  // A token that holds the end of the prompt and the start of the completion counts.
  Json j = testing::llama3_tokenizer({{"a", "b"}, {"ab", "c"}});
  const Tokenizer merged = Tokenizer::from_json(j.dump(), R"({"eos_token": "<|end_of_text|>"})");
  const InstructionExample ex =
      make_instruction_example(R"({"prompt": "xab", "completion": "cd"})", merged, ChatFormat{}, {"x.jsonl", 1});
  // Byte ids equal byte values, so 'x' and 'd' below serve directly as ids; "abc" comes from the
  // second merge and has to be looked up.
  const TokenId bos = *merged.bos_id(), eos = *merged.eos_id(), abc = *merged.token_to_id("abc");
  EXPECT_EQ(ex.ids, (std::vector<TokenId>{bos, 'x', abc, 'd', eos}));
  // "abc" takes "ab" from the prompt and "c" from the completion, so it counts in full, while BOS
  // and "x" lie wholly in the prompt.
  EXPECT_EQ(ex.counts, (std::vector<uint8_t>{0, 0, 1, 1, 1}));
  // A post-processor that ends with EOS already is not given a second one.
  const Tokenizer with_eos = Tokenizer::from_json(testing::llama2_tokenizer({"a", "b"}, {}).dump(),
                                                  R"({"add_eos_token": true, "eos_token": "</s>"})");
  const InstructionExample e2 =
      make_instruction_example(R"({"prompt": "a", "completion": "b"})", with_eos, ChatFormat{}, {"x.jsonl", 1});
  // Equality with the plain encoding shows that no second EOS was appended: encode already ends
  // with id 2, "</s>".
  EXPECT_EQ(e2.ids, with_eos.encode("ab"));
  EXPECT_EQ(e2.ids.back(), 2);
  EXPECT_EQ(e2.counts.back(), 1);
  // Without an EOS token a completion cannot end.
  const Tokenizer no_eos = Tokenizer::from_json(testing::llama3_tokenizer({}).dump());
  try {
    // No config is given to this tokenizer, so its end-of-text token is present but isn't declared
    // as EOS.
    make_instruction_example(R"({"prompt": "a", "completion": "b"})", no_eos, ChatFormat{}, {"x.jsonl", 9});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("x.jsonl: line 9: "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("has no EOS token"), std::string::npos) << e.what();
  }
}

// Runs f and returns the text of the error it throws, for the caller to search. An error of a type
// other than E, or no error, is recorded as a failure without stopping the test, so the remaining
// cases in a table still run.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if constexpr (!std::is_same_v<E, std::exception>) {
      // dynamic_cast also accepts types derived from E. With E = std::exception the check is left
      // out, and the text alone decides.
      if (!dynamic_cast<const E*>(&e)) ADD_FAILURE() << "an error of another type: " << e.what();
    }
    return e.what();
  }
  ADD_FAILURE() << "no error";
  // The empty text makes the caller's search fail too, which prints the record concerned.
  return {};
}

// Separates two kinds of refusal: FormatError for a record of the wrong shape, and ValueError for
// a well-formed record that the template or the tokenizer can't turn into an example.
TEST(InstructionExample, RecordsAreRefusedByLineAndField) {
  const Tokenizer& tok = tokenizers()[0].tok;
  const ChatFormat chatml = format_for(testing::kChatMLTemplate, "<s>", "</s>");
  std::string deep = "1";
  // Builds 200 nested arrays, well past the 100 levels named in the expected message.
  for (int k = 0; k < 200; ++k) deep = "[" + deep + "]";
  struct Case {
    std::string line;
    const char* message;
  } format_errors[] = {
      {"not json", "data.jsonl: line 7: not valid JSON"},
      {"[1]", "data.jsonl: line 7: expected a JSON object, found array [1]"},
      {"{}", "data.jsonl: line 7: expected \"prompt\" and \"completion\", or \"messages\""},
      {R"({"prompt": "a"})", "data.jsonl: line 7: completion: missing"},
      {R"({"completion": "a"})", "data.jsonl: line 7: prompt: missing"},
      {R"({"prompt": 1, "completion": "b"})", "data.jsonl: line 7: prompt: expected a string, found number 1"},
      {R"({"prompt": "a", "completion": null})", "line 7: completion: expected a string, found null"},
      {R"({"messages": "hi"})", "line 7: messages: expected a list of messages, found string \"hi\""},
      {R"({"messages": []})", "line 7: messages: the list is empty"},
      {R"({"messages": [1]})", "line 7: messages[0]: expected an object, found number 1"},
      {R"({"messages": [{"role": "user", "content": "a"}, {"content": "x"}]})", "line 7: messages[1].role: missing"},
      {R"({"messages": [{"role": "user", "content": 5}]})",
       "line 7: messages[0].content: expected a string, found number 5"},
      {R"({"messages": [{"role": ["user"], "content": "a"}]})", "line 7: messages[0].role: expected a string"},
      {R"({"messages": [{"role": "user", "content": "a"}], "prompt": "x"})", "line 7: holds both"},
      {R"({"messages": [{"role": "user", "content": "a", "extra": )" + deep + "}]}",
       "line 7: messages: nested deeper than 100 levels"},
      {R"({"messages": [{"role": "user", "content": "a", "n": 18446744073709551615}]})",
       "line 7: messages: integer 18446744073709551615 is too large"},
  };
  for (const auto& c : format_errors) {
    const std::string m = message_of<FormatError>([&] {
      make_instruction_example(c.line, tok, chatml, {"data.jsonl", 7});
    });
    // Only the first 80 characters are printed, which keeps the deeply nested record from flooding
    // the output.
    EXPECT_NE(m.find(c.message), std::string::npos) << c.line.substr(0, 80) << "\n -> " << m;
  }
  // Holds a user message "a" and an assistant message "b". The loop.last template needs both: the
  // whole renders as "aLAST b", but messages[:1] alone renders as "LAST a", which is not how the
  // whole begins, so the assistant's part can't be located.
  const std::string user_only = line_of(Json::array({message("user", "a"), message("assistant", "b")}));
  // Each case brings its own format, since the fault lies between the record and the template and
  // not in the record's shape.
  struct ValueCase {
    ChatFormat format;
    std::string line;
    const char* message;
  } value_errors[] = {
      {ChatFormat{}, user_only, "data.jsonl: line 7: a \"messages\" record needs a chat template"},
      {format_for(testing::kLlama2Template, "<s>", "</s>"), line_of(Json::array({message("assistant", "a")})),
       "data.jsonl: line 7: tokenizer_config.json: chat_template: line 1: Conversation roles must alternate"},
      {format_for("{% for m in messages %}{% if loop.last %}LAST {% endif %}{{ m.content }}{% endfor %}", "<s>",
                  "</s>"),
       user_only, "renders messages[:1] differently from the start of the whole conversation"},
  };
  for (const auto& c : value_errors) {
    const std::string m = message_of<ValueError>([&] {
      make_instruction_example(c.line, tok, c.format, {"data.jsonl", 7});
    });
    EXPECT_NE(m.find(c.message), std::string::npos) << c.line << "\n -> " << m;
  }
  // A template that marks thousands of parts inside one stretch of text is refused rather than
  // re-tokenized thousands of times.
  const ChatFormat marks_each_character = format_for(
      "{% for m in messages %}{% for c in m.content %}{% generation %}{{ c }}{% endgeneration %} {% endfor %}"
      "{% endfor %}",
      "<s>", "</s>");
  // Each of the 3000 characters becomes a counted part of its own, with the uncounted space after
  // it keeping the parts separate.
  const std::string many = line_of(Json::array({message("user", std::string(3000, 'a'))}));
  // Uses the second tokenizer, whose pre_tokenizer is null, so no split pattern cuts the text into
  // smaller pieces.
  EXPECT_NE(message_of<ValueError>([&] {
              make_instruction_example(many, tokenizers()[1].tok, marks_each_character, {"data.jsonl", 7});
            }).find("data.jsonl: line 7: placing 3000 counted parts on tokens would tokenize"),
            std::string::npos);
  // A conversation without an assistant message is kept, with nothing counted.
  const auto ex = make_instruction_example(line_of(Json::array({message("user", "a")})), tok, chatml, {"d", 1});
  EXPECT_FALSE(ex.ids.empty());
  // The ids are still produced, so such a record is not an error; it just has no token to learn
  // from.
  EXPECT_EQ(std::count(ex.counts.begin(), ex.counts.end(), 1), 0);
}

TEST(ChatFormat, ReadsTheTemplateAndSpecialTokensOfTokenizerConfig) {
  // Shows the accepted spellings together: a token as an object or as a string, a null token, and
  // a list of named templates from which "default" is taken though it comes second.
  const ChatFormat f = ChatFormat::from_tokenizer_config(
      R"({"bos_token": {"content": "<s>", "lstrip": false}, "eos_token": "</s>", "pad_token": null,
          "chat_template": [{"name": "tool_use", "template": "T"}, {"name": "default", "template": "{{ bos_token }}D{{ eos_token }}"}]})",
      "tokenizer_config.json");
  // Asserted first because rendering needs a template.
  ASSERT_TRUE(f.chat_template);
  EXPECT_EQ(f.render(TemplateValue::list({}), false), "<s>D</s>");
  // The null pad_token leaves no entry.
  EXPECT_EQ((f.special_tokens),
            (std::vector<std::pair<std::string, std::string>>{{"bos_token", "<s>"}, {"eos_token", "</s>"}}));
  // A config without a template is not an error in itself; the field is just empty, and a
  // "messages" record is refused later.
  EXPECT_FALSE(ChatFormat::from_tokenizer_config(R"({"eos_token": "</s>"})", "c.json").chat_template);

  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"chat_template": 5})", "c.json: chat_template: expected a string or a list"},
      {R"({"chat_template": [{"name": "tool_use", "template": "x"}]})", "c.json: chat_template: none of the templates"},
      {R"({"chat_template": [{"name": "default"}]})", "c.json: chat_template[0].template: missing"},
      {R"({"chat_template": "ok\n{% macro m() %}"})", "c.json: chat_template: line 2: '{% macro %}'"},
      {R"({"eos_token": 3})", "c.json: eos_token: expected a string or an object"},
      {"{", "c.json: not valid JSON"},
  };
  for (const auto& c : cases) {
    // The cases are checked by text alone, so any standard exception type is accepted.
    const std::string m = message_of<std::exception>([&] { ChatFormat::from_tokenizer_config(c.config, "c.json"); });
    EXPECT_NE(m.find(c.message), std::string::npos) << c.config << " -> " << m;
  }

  // A model directory: chat_template.jinja, when present, wins over tokenizer_config.json's.
  testing::TempDir dir;
  dir.write("tokenizer_config.json", R"({"eos_token": "</s>", "chat_template": "config"})");
  // Has to run before chat_template.jinja is written, while the config's template is the only one
  // in the directory.
  EXPECT_EQ(ChatFormat::load(dir.path.string()).render(TemplateValue::list({}), false), "config");
  dir.write("chat_template.jinja", "jinja {{ eos_token }}\n");
  // The template now comes from the .jinja file, but "</s>" still comes from
  // tokenizer_config.json. The file's final newline is gone, as Jinja drops one trailing newline
  // by default.
  EXPECT_EQ(ChatFormat::load(dir.path.string()).render(TemplateValue::list({}), false), "jinja </s>");
  testing::TempDir empty;
  EXPECT_NE(message_of<FormatError>([&] { ChatFormat::load(empty.path.string()); }).find("holds neither"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlen::text
