// vorlen: the whole public API in one header, for programs built on the installed library
// (find_package(vorlen) and target_link_libraries(... vorlen::vorlen)).
//
//   #include "vorlen/vorlen.h"
//   namespace ps = vorlen::core::parallel_state;
//   ps::init_distributed(ps::options_from_env());     // one process, or the launcher's ranks
//   vorlen::train::JobConfig c = vorlen::train::JobConfig::from_toml_file("run.toml");
//   vorlen::train::Trainer(c).run();
//
// The pieces: a job's process groups (core/parallel_state.h); the model built at a layout
// (model/llama/build.h), fresh models and presets (model/llama/init.h, hf_io/hf_writer.h),
// generation (model/llama/generation/); the job configuration, the trainer and its data
// sources, training checkpoints, LoRA adapters and PEFT adapter files, and text corpora
// (train/); tokenizers (text/tokenizer.h).
#pragma once

#include "vorlen/common/errors.h"
#include "vorlen/core/parallel_state.h"
#include "vorlen/model/llama/build.h"
#include "vorlen/model/llama/generation/eos.h"
#include "vorlen/model/llama/generation/generation.h"
#include "vorlen/model/llama/hf_io/hf_writer.h"
#include "vorlen/model/llama/init.h"
#include "vorlen/text/tokenizer.h"
#include "vorlen/train/adapter_files.h"
#include "vorlen/train/checkpoint.h"
#include "vorlen/train/config.h"
#include "vorlen/train/corpus.h"
#include "vorlen/train/data_source.h"
#include "vorlen/train/instruction_data.h"
#include "vorlen/train/lora.h"
#include "vorlen/train/token_cache.h"
#include "vorlen/train/trainer.h"
