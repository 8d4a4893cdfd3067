// Run directories with an owner and resumes that check what changed, through the command: a
// table of cases, each accepted or refused with its message, against one saved run; a run in
// progress refusing a second job into its directory; the temporaries of a killed run removed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_args.h"
#include "tests/support/multirank.h"
#include "tests/text/fixtures.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using nlohmann::json;
using vorlen::testing::run_vorlen;

using vorlen::testing::cat;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string rather than an error, so a missing file shows up in the caller, as a failed comparison or
// a JSON parse error.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// `args` with the flags of `changes` set: a flag given there replaces its value, others (and
// switches) are added.
Args with(Args args, const Args& changes) {
  // Works on a copy of `args` and takes `changes` from left to right. For example, --steps 4 --lr
  // 2e-3 --override over `base` replaces the 2 and the 1e-3 where they stand and appends
  // --override at the end.
  for (size_t i = 0; i < changes.size(); ++i) {
    // An entry counts as a flag with a value when another entry follows it that does not begin
    // with "--"; a last entry, or one followed by another flag, is a switch. A value that itself
    // begins with "--" therefore cannot be passed.
    const bool valued = i + 1 < changes.size() && changes[i + 1].rfind("--", 0) != 0;
    auto at = std::find(args.begin(), args.end(), changes[i]);
    // Overwriting the next element relies on the flag in `args` having a value too. A switch
    // already in `args` matches neither branch and stays there once. For a flag given several
    // times, the first occurrence is the one changed.
    if (at != args.end() && valued)
      *(at + 1) = changes[i + 1];
    else if (at == args.end())
      args.insert(args.end(), changes.begin() + i, changes.begin() + i + (valued ? 2 : 1));
    // Steps over the value just used, so that the next turn does not take it for a flag.
    if (valued) ++i;
  }
  return args;
}

std::string run_id(const fs::path& run) { return json::parse(slurp(run / "run.json"))["run_id"]; }

// Both tests share one directory, one initial model and one set of data files, made once for the
// suite. They keep apart by writing under different names, so a new test needs names of its own
// below `root_`.
class RunDir : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorlen_rundir_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::string out;
    ASSERT_EQ(run_vorlen({"init", "--preset", "tiny", "--out", (root_ / "m").string()}, &out), 0) << out;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a command reads it.
    std::ofstream(root_ / "a.txt") << std::string(3000, 'a') + "the cat sat on the mat. ";
    // As long as a.txt, 3000 letters and 24 more characters, so the case that resumes on b.txt has
    // to be refused for the contents or the path, not for the size.
    std::ofstream(root_ / "b.txt") << std::string(3000, 'b') + "the dog sat on the log. ";
    // A tokenizer with an eos token, and JSON lines of text for it.
    fs::create_directories(root_ / "tok");
    std::ofstream(root_ / "tok" / "tokenizer.json") << vorlen::text::testing::char_tokenizer(256).dump();
    std::ofstream(root_ / "tok" / "tokenizer_config.json") << R"({"bos_token": "<s>", "eos_token": "</s>"})";
    // This stream and `pairs` stay open until the function returns, which flushes them before the
    // first test starts.
    std::ofstream docs(root_ / "docs.jsonl");
    for (int i = 0; i < 60; ++i) docs << json{{"text", "then the cat number " + std::to_string(i) + " ran"}} << "\n";
    std::ofstream pairs(root_ / "pairs.jsonl");
    for (int i = 0; i < 40; ++i)
      pairs << json{{"prompt", "cat " + std::to_string(i) + "?"}, {"completion", " sat"}} << "\n";
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string p(const std::string& name) { return (root_ / name).string(); }
  // A short run on the tiny model; `extra` adds or overrides flags.
  static int train(const Args& extra, std::string* out, const std::vector<std::string>& env = {}) {
    // `extra` goes after the fixed flags. The result is the command's exit status, and its output
    // lands in `out`.
    return run_vorlen(cat({"train", "--model", p("m"), "--micro-batch", "2", "--grad-accum", "1"}, extra), out, 300,
                      env);
  }
  static fs::path root_;
};
fs::path RunDir::root_;

// ---------------------------------------------------------------------------------------

TEST_F(RunDir, CasesAreAcceptedOrRefusedNamingWhatDiffers) {
  // The run every case meets: 2 steps on a.txt, a tenth held out, lr 1e-3; and one on text.
  const Args base = {"--data", p("a.txt"), "--seq-len", "16", "--eval-fraction", "0.1", "--lr", "1e-3", "--steps", "2"};
  const Args text = {"--data", p("docs.jsonl"), "--tokenizer", p("tok"),  "--seq-len",
                     "16",     "--lr",          "1e-3",        "--steps", "2"};
  std::string out;
  ASSERT_EQ(train(cat(base, {"--save", p("R")}), &out), 0) << out;
  ASSERT_EQ(train(cat(text, {"--save", p("T")}), &out), 0) << out;
  // Made with the same settings as R, so that what sets the two apart is the run itself: the case
  // that saves into it is refused on the run id.
  ASSERT_EQ(train(cat(base, {"--save", p("other")}), &out), 0) << out;
  const Args pairs = {"--data", p("pairs.jsonl"), "--tokenizer", p("tok"), "--seq-len", "32", "--pack", "--steps", "2"};
  ASSERT_EQ(train(cat(pairs, {"--save", p("P")}), &out), 0) << out;
  // Read once from R before the cases run. A copy of R carries the same run.json, so C holds this
  // id at the start of each case that copies R.
  const std::string r_id = run_id(p("R"));
  ASSERT_EQ(r_id.size(), 32u);
  fs::create_directories(p("notes"));
  std::ofstream(p("notes") + "/notes.txt") << "mine";
  fs::create_directories(p("empty"));
  // The same bytes under another name: resuming on it is accepted, while b.txt is refused.
  fs::copy_file(p("a.txt"), p("moved.txt"));
  fs::create_directories(p("tok2"));
  fs::copy(p("tok"), p("tok2"), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // tok2 starts as a full copy of tok, then gets another tokenizer.json, so tokenizer_config.json
  // stays equal and the difference lies in this one file.
  std::ofstream(p("tok2") + "/tokenizer.json") << vorlen::text::testing::char_tokenizer(255).dump();

  struct Case {
    const char* name;
    std::string from;  // the run copied to C before the case ("" : none)
    Args args;
    bool accepted;
    std::string message;  // in the output
    std::function<void()> after = {};
  };
  // Resumes C into itself, the usual way to continue a run; the case that saves elsewhere spells
  // out its own flags.
  auto resume = [&](const Args& a) { return cat({"--resume", p("C"), "--save", p("C")}, a); };
  // Leaves out --eval-fraction, --lr and --steps, so a case can show what a resume does when they
  // are not given: a missing held-out fraction is refused, a missing schedule is taken from the
  // run.
  const Args short_base = {"--data", p("a.txt"), "--seq-len", "16"};
  // The arguments and messages are built here, before the first case runs, so they can name paths
  // in C that do not exist yet. The `after` checks capture by reference and read `out` as their
  // own case left it.
  const std::vector<Case> cases = {
      // Run directories.
      {"new run into another run's directory", "R", cat(base, {"--save", p("C")}), false,
       "--save " + p("C") + " holds run " + r_id + " (latest " + p("C") +
           "/step-00000002): give --overwrite to replace it, or --resume " + p("C") + " to continue it"},
      {"new run with --overwrite", "R", cat(base, {"--save", p("C"), "--overwrite"}), true, "saved checkpoint",
       [&] {
         // The directory must now belong to a new run. Its latest step has the same name as
         // before, since both runs take 2 steps, so the id is what proves the replacement.
         EXPECT_NE(run_id(p("C")), r_id);
         EXPECT_EQ(slurp(p("C") + "/latest"), "step-00000002\n");
       }},
      {"new run into a directory of other files", "", cat(base, {"--save", p("notes")}), false,
       "--save " + p("notes") + " holds notes.txt, which is not a training run's: save into a new or empty directory"},
      {"--overwrite over other files", "", cat(base, {"--save", p("notes"), "--overwrite"}), false,
       "holds notes.txt, which is not a training run's", [&] { EXPECT_EQ(slurp(p("notes") + "/notes.txt"), "mine"); }},
      {"new run into an empty directory", "", cat(base, {"--save", p("empty")}), true, "saved checkpoint"},
      {"--resume into another run's directory", "R", cat(base, {"--resume", p("C"), "--save", p("other")}), false,
       "--save " + p("other") + " holds run " + run_id(p("other")) + " (latest " + p("other") +
           "/step-00000002), not run " + r_id + " that --resume continues: save elsewhere"},
      {"--resume of its own run", "R", resume(base), true, "resuming " + p("C") + "/step-00000002 (run " + r_id},
      {"--resume with its log in the run directory", "R", resume(with(base, {"--json-log", p("C") + "/log.jsonl"})),
       true, "resuming"},
      // What the resumed run must share.
      {"--resume without --eval-fraction", "R", resume(with(short_base, {"--lr", "1e-3"})), false,
       "--eval-fraction is 0.0 in this run but 0.1 in the run it continues (the held-out samples would move between "
       "training and evaluation)"},
      {"--resume on other data", "R", resume(with(base, {"--data", p("b.txt")})), false,
       "--data " + p("b.txt") + " is not the file the run it continues read"},
      {"--resume on the same data moved", "R", resume(with(base, {"--data", p("moved.txt")})), true, "resuming"},
      {"--resume at another --seq-len", "R", resume(with(base, {"--seq-len", "24"})), false,
       "--seq-len is 24 in this run but 16 in the run it continues"},
      {"--resume with another tokenizer", "T", resume(with(text, {"--tokenizer", p("tok2")})), false,
       "--tokenizer " + p("tok2") + " is not the file the run it continues read"},
      {"--resume with --no-append-eos", "T", resume(with(text, {"--no-append-eos"})), false,
       "--append-eos is false in this run but true in the run it continues"},
      {"--resume of a packed run without --pack", "P",
       resume({"--data", p("pairs.jsonl"), "--tokenizer", p("tok"), "--seq-len", "32", "--steps", "2"}), false,
       "--pack is false in this run but true in the run it continues"},
      {"--resume of a packed run with --pack", "P", resume(pairs), true, "resuming"},
      // The schedule: the run's unless changed, and changed only with --override.
      {"--resume keeps the run's schedule", "R", resume(with(short_base, {"--eval-fraction", "0.1"})), true, "resuming",
       [&] { EXPECT_EQ(out.find("schedule changes"), std::string::npos) << out; }},
      {"--resume with another --lr", "R", resume(with(base, {"--lr", "2e-3"})), false,
       "the schedule differs from the run's (lr 0.001 -> 0.002): give --override to apply the change, or leave "
       "those settings out to keep the run's"},
      {"--resume with more --steps", "R", resume(with(base, {"--steps", "4"})), false,
       "the schedule differs from the run's (steps 2 -> 4)"},
      {"--resume with --override", "R", resume(with(base, {"--steps", "4", "--lr", "2e-3", "--override"})), true,
       "resume: the schedule changes from the run's: lr 0.001 -> 0.002, steps 2 -> 4",
       [&] {
         // The saved run stopped at step 2, so step 3 of 4 shows that training went on from there
         // with the new total instead of starting again.
         EXPECT_NE(out.find("step 3/4 loss"), std::string::npos) << out;
         EXPECT_NE(out.find("lr 2.000e-03"), std::string::npos) << out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts from a fresh C, since an accepted one changes it. Where `from` is empty, C
    // stays absent.
    fs::remove_all(p("C"), ec);
    if (!c.from.empty()) fs::copy(p(c.from), p("C"), fs::copy_options::recursive);
    const int status = train(c.args, &out);
    if (c.accepted)
      EXPECT_EQ(status, 0) << out;
    else
      EXPECT_TRUE(status == 1 || status == 2) << "status " << status << ":\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << "no '" << c.message << "' in:\n" << out;
    if (c.after) c.after();
    // The line that says why, for the record of the cases.
    std::string why;
    // The keys are tried in order and the first one found wins, so a line with "vorlen train" is
    // preferred to the resume lines.
    for (const std::string key : {"vorlen train", "resume: ", "resuming "}) {
      const size_t at = out.find(key);
      if (at != std::string::npos) {
        // Without a newline after the key, find gives npos and substr stops at the end of the
        // output.
        why = out.substr(at, out.find('\n', at) - at);
        break;
      }
    }
    std::printf("[ case     ] %-42s %s (%d) %s\n", c.name, c.accepted ? "accepted" : "refused ", status, why.c_str());
  }
}

// A job writing its run directory holds it: a second job into it is refused naming the first,
// and leaves its temporary alone; once the first is gone (killed mid-save), the next run into
// the directory removes that temporary.
TEST_F(RunDir, ARunInProgressHoldsItsDirectory) {
  const std::string run = p("held"), flag = p("held.paused");
  const Args args = {"--data", p("a.txt"), "--seq-len", "16", "--steps", "2", "--save", run};
  // The first job's output has its own string because its thread may write it while the second job
  // fills `out`.
  std::string first_out;
  std::thread first([&] {
    train(args, &first_out, {"VORLEN_SAVE_HOOK=write:0:pause", "VORLEN_SAVE_HOOK_FILE=" + flag});
  });
  // Waits up to 600 times 100 ms, about a minute, for the paused save to create its flag file.
  for (int i = 0; i < 600 && !fs::exists(flag); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(flag)) << "the first run never reached its save";
  std::vector<std::string> temporaries;
  for (const auto& e : fs::directory_iterator(run))
    if (e.path().filename().string().find(".tmp.") != std::string::npos) temporaries.push_back(e.path().string());
  ASSERT_EQ(temporaries.size(), 1u);

  std::string out;
  // --overwrite is given on purpose: it replaces a finished run but must not get past a job that
  // is still writing.
  EXPECT_EQ(train(cat(args, {"--overwrite"}), &out), 1) << out;
  // The group captures the process id, which the test then uses to kill the first job.
  const std::regex held("--save " + run +
                        " is being written by process ([0-9]+) on \\S+ \\(it holds the run "
                        "directory's lock " +
                        run + "/.vorlen-lock\\): wait for that run to end, or save elsewhere");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, held)) << out;
  EXPECT_TRUE(fs::exists(temporaries[0]));
  std::printf("[ case     ] %-42s refused  %s\n", "a second job while a run writes", m[0].str().c_str());

  ::kill(std::stoi(m[1]), SIGKILL);
  // Returns once the killed command has ended. SIGKILL cannot be caught, so that job had no chance
  // to tidy up and its temporary must still be there for the next run to remove.
  first.join();
  ASSERT_TRUE(fs::exists(temporaries[0]));
  ASSERT_EQ(train(cat(args, {"--overwrite"}), &out), 0) << out;
  EXPECT_FALSE(fs::exists(temporaries[0])) << "the killed run's temporary is left";
  // Lists the names that may remain, so a leftover lock file or another step directory fails the
  // test as well.
  for (const auto& e : fs::directory_iterator(run))
    EXPECT_TRUE(e.path().filename() == "run.json" || e.path().filename() == "latest" ||
                e.path().filename() == "step-00000002")
        << e.path();
}

}  // namespace
