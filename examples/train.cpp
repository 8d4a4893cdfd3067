// Trains a Llama model as `vorlen train` does, on the installed library alone:
//
//   train MODEL_DIR DATA.txt [RUN_DIR]
//
// A MODEL_DIR that does not exist yet gets the tiny preset with fresh weights. The text of
// DATA.txt is the training data, one token per byte (the tiny model's vocabulary is bytes),
// held in memory. Run it as one process, or as the ranks of a job under any launcher that sets
// RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT (torchrun, srun, mpirun): the same program
// runs on every rank. With RUN_DIR a checkpoint is saved at the end; run it again to resume.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "vorlen/vorlen.h"

namespace ps = vorlen::core::parallel_state;
namespace llama = vorlen::model::llama;
using namespace vorlen::train;

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: train MODEL_DIR DATA.txt [RUN_DIR]\n";
    return 2;
  }
  ps::init_distributed(ps::options_from_env());
  const std::string model = argv[1];
  if (ps::get_rank() == 0 && !std::filesystem::exists(model)) {
    const auto config = llama::preset_config("tiny");
    llama::write_hf_checkpoint(model, config, llama::init_weights(config, /*seed=*/0, at::kFloat));
  }
  ps::barrier();

  JobConfig c;
  c.model.model(model);
  c.layout.seq_len(64).micro_batch(4);
  c.schedule.steps(8).grad_accum(2).lr(3e-3).warmup(2);
  if (argc > 3) c.checkpoint.save(argv[3]).resume(std::filesystem::exists(argv[3]) ? argv[3] : "");

  // The data: bytes of a text file as token ids, in memory.
  std::ifstream in(argv[2], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  at::Tensor ids = at::from_blob(const_cast<char*>(text.data()), {int64_t(text.size())}, at::kByte).to(at::kLong);
  TrainerSetup setup;
  setup.train_data = std::make_shared<TokenDataSource>(TokenData(ids, c.layout.seq_len(), 256, argv[2]));
  setup.say = [](const std::string&) {};  // this program prints its own lines

  Trainer trainer(c, setup);
  trainer.on_step([](const StepFigures& f) {
    if (ps::get_rank() == 0)
      std::cout << "step " << f.step << " loss " << f.loss << " lr " << f.lr << " " << f.tokens_per_s << " tokens/s\n";
  });
  trainer.on_save([](const SaveFigures& f) {
    if (ps::get_rank() == 0) std::cout << "saved " << f.dir << "\n";
  });
  const RunResult r = trainer.run();
  if (ps::get_rank() == 0) std::cout << "trained to step " << r.step << "\n";
  ps::destroy_distributed();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "train: " << e.what() << "\n";
  return 1;
}
