// save_pretrained: every saving rank writes its own shard under Hugging Face names; rank 0
// adds config.json. No tensor moves between ranks. Files are written under a temporary name
// and renamed into place, so a crash never leaves a partial file under the real name.
#include <torch/torch.h>

#include <iostream>
#include <mutex>
#include <sstream>

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/io/atomic_file.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/model/llama/hf_io/hf_io.h"
#include "vorlen/model/llama/pipeline/llama_pipe.h"

namespace vorlen::model::llama {

namespace ps = core::parallel_state;

namespace {

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cout << line << std::endl;
}

}  // namespace

void LlamaForCausalLMPipe::save_pretrained(const std::string& output_path, bool /*safe_serialization*/,
                                           const BackgroundExecutor& background_executor) {
  save_pretrained_impl(output_path, background_executor, false);
}

void LlamaForCausalLMPipe::save_pretrained(const std::string& output_path, bool /*safe_serialization*/,
                                           bool background) {
  save_pretrained_impl(output_path, nullptr, background);
}

void LlamaForCausalLMPipe::save_pretrained_impl(const std::string& output_path, const BackgroundExecutor& executor,
                                                bool own_worker) {
  const int64_t rank = ps::get_rank();
  const std::string file =
      model_file(ps::get_tensor_model_parallel_rank(), ps::get_tensor_model_parallel_world_size(),
                 ps::get_pipeline_model_parallel_rank(), ps::get_pipeline_model_parallel_world_size());
  if (!save_rank.count(rank)) return;
  io::make_dirs(output_path);
  const std::string output_file = path_join(output_path, file);
  StateDict state_dict;
  put_weights_(state_dict);
  if (rank == 0) {
    config->stamp_written(output_path, state_dict);
    config->to_json_file(path_join(output_path, "config.json"));
  }
  const std::string prefix = str_cat("Rank ", rank, ": ");
  const std::string where = str_cat("the final model to ", output_path, ": ", file);

  if (executor || own_worker) {
    // Host copies taken now: later parameter updates must not reach the file. A parameter
    // already in host memory is copied too, since the worker reads while training goes on.
    StateDict host;
    {
      torch::NoGradGuard no_grad;
      for (const auto& item : state_dict) host.insert(item.key(), item.value().to(at::kCPU).clone());
    }
    // A failed background write is reported on standard error and ends only the worker:
    // an exception escaping a caller's thread would end the whole process.
    SaveTask saver = [prefix, where](int64_t rank, StateDict sd, std::string out) {
      try {
        say(prefix + "saving " + where + " in background ...");
        io::save_file(sd, out);
        say(prefix + "saved " + where + ".");
      } catch (const std::exception& e) {
        std::cerr << "Rank " << rank << ": background save to " << out << " failed: " << e.what() << std::endl;
      }
    };
    if (executor) {
      executor(saver, rank, std::move(host), output_file)();
    } else {
      saves_.emplace_back(
          [saver, rank, host = std::move(host), output_file]() mutable { saver(rank, std::move(host), output_file); });
    }
    return;
  }
  say(prefix + "saving " + where + "...");
  io::save_file(state_dict, output_file);
  say(prefix + "saved " + where + ".");
}

}  // namespace vorlen::model::llama
