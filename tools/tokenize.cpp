// vorlen tokenize: text or JSONL files turned into one .npy of token ids with a Hugging Face
// or SentencePiece tokenizer, on every core, in input order (vorlen/train/corpus.h does the work).
#include <filesystem>
#include <iostream>

#include "tools/commands.h"
#include "tools/job.h"
#include "tools/options.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/corpus.h"

namespace vorlen::tools {

namespace {

struct TokenizeOptions {
  std::string tokenizer;
  std::string out;
  bool append_eos = false;
  std::string field = "text";
  // 0 is passed on as it is; the count is not worked out here.
  int threads = 0;
  // On by default and cleared by --no-progress, hence t.off() in the table where append_eos has
  // t.on().
  bool progress = true;
  std::vector<std::string> files;
};

// The table is built once, on the first call, and both the help text and the parsing in
// cmd_tokenize use that same one.
const OptionTable<TokenizeOptions>& tokenize_options() {
  static const OptionTable<TokenizeOptions> table = [] {
    using O = TokenizeOptions;
    OptionTable<O> t("vorlen tokenize --tokenizer DIR|FILE --out OUT.npy [options] FILES...",
                     "Encodes each document of the files with the tokenizer (its bos/eos template included) and\n"
                     "writes all ids, in file order, to one 1-D .npy of the smallest unsigned dtype that holds\n"
                     "the vocabulary (uint8, uint16 or uint32). A *.jsonl file holds one document per line;\n"
                     "any other file is one document.");
    t.positionals(&O::files, "FILES", "text files (one document each) or *.jsonl files (one document per line)", 1);
    t.value("tokenizer", &O::tokenizer, "DIR|FILE",
            "a model directory (tokenizer.json or tokenizer.model, with tokenizer_config.json), or one such file")
        .required();
    t.value("out", &O::out, "OUT.npy", "the token file to write (replaced only once every document is encoded)")
        .required();
    t.on("append-eos", &O::append_eos, "an eos token after each document");
    t.value("field", &O::field, "NAME", "the field of a JSONL line that holds its text");
    t.value("threads", &O::threads, "N", "encoding threads; 0: one per CPU this process may run on").min(0);
    t.off("no-progress", &O::progress, "no progress bar on standard error");
    return t;
  }();
  return table;
}

}  // namespace

int cmd_tokenize(const Args& args) {
  const auto& table = tokenize_options();
  if (wants_help(args)) {
    std::cout << table.help();
    return 0;
  }
  const TokenizeOptions o = table.parse(args);
  // The default is "text", so this is reached only when an empty name was given explicitly.
  if (o.field.empty()) throw UsageError("--field must name a field");
  // The option takes a directory or a file, so the kind to check for is read from the path itself.
  // A path that does not exist counts as a file here.
  check_input_path("tokenizer", o.tokenizer, std::filesystem::is_directory(o.tokenizer));
  // All the names are looked up before the tokenizer is loaded, so a mistyped last file is
  // reported at once and not after the earlier ones have been encoded.
  for (const auto& file : o.files)
    if (!std::filesystem::exists(file)) throw UsageError(str_cat(file, ": no such file"));
  // Also ahead of the slow work: an output path that is refused costs no encoding.
  check_output_path("out", o.out, false);
  const auto tokenizer = text::Tokenizer::load(o.tokenizer);
  // Only the settings of the encoding travel in CorpusOptions; the tokenizer, the files and the
  // output path are separate arguments.
  train::CorpusOptions co;
  co.field = o.field;
  co.append_eos = o.append_eos;
  co.threads = o.threads;
  co.progress = o.progress;
  const train::CorpusStats stats = train::tokenize_corpus(tokenizer, o.files, co, o.out);
  // The summary goes to standard output, apart from the progress bar on standard error.
  std::cout << train::describe(stats) << " -> " << o.out << "\n";
  return 0;
}

}  // namespace vorlen::tools
