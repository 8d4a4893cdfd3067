// The settings of options structs, LibTorch style with bindable storage, and what a setting
// is called and accepts, declared once beside it.
//
//   struct ModelLayout {
//     VORLEN_SETTING(int, tp) = 1;
//   };
//   auto layout = ModelLayout().tp(2);   // chained
//   layout.tp();                          // 2
//   &ModelLayout::tp_                     // the storage, for tables that bind settings
//
// A configuration section lists its settings once, each with a SettingInfo and its storage;
// the run file, trainer_state.json, validation and the command's flags are all made from
// that list (vorlen/train/config.h):
//
//   template <class F> static void settings(F&& f) {
//     f(SettingInfo("steps", "N", "optimiser steps of the whole run").json("schedule.total_steps").range(0, 1 << 40),
//       &Schedule::steps_);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// A setting of an options struct: `o.name(v)` sets it and returns the struct (chained),
/// `o.name()` reads it. Its storage `name_` is public so that tables of settings (option
/// tables, JSON, run files) can bind it by member pointer.
#define VORLEN_SETTING(T, name)                      \
 public:                                             \
  auto& name(T value) {                              \
    name##_ = std::move(value);                      \
    return *this;                                    \
  }                                                  \
  const T& name() const noexcept { return name##_; } \
  T name##_

namespace vorlen {

/// What one setting is called and accepts. `name` is the setting's one name: its key in its
/// section of a run file, what error messages call it (in backquotes: `eval_fraction`) and,
/// with '-' for '_', the command's flag (--eval-fraction). Help texts name other settings
/// the same way, in backquotes.
struct SettingInfo {
  SettingInfo(std::string name_, std::string metavar_, std::string help_)
      : name(std::move(name_)), metavar(std::move(metavar_)), help(std::move(help_)) {}

  /// Where trainer_state.json keeps it, "object.key"; empty: "<section>.<name>".
  SettingInfo& json(std::string path) {
    json_path = std::move(path);
    return *this;
  }
  /// The values an integer setting may take (each element of a list).
  SettingInfo& range(int64_t lo, int64_t hi) {
    min = lo;
    max = hi;
    return *this;
  }
  SettingInfo& at_least(int64_t lo) {
    min = lo;
    return *this;
  }
  /// The values a string setting may take, each with what it selects ("" for nothing to say).
  SettingInfo& one_of(std::vector<std::pair<std::string, std::string>> values) {
    choices = std::move(values);
    return *this;
  }
  /// Says what the default means instead of showing its value ("none: a constant rate").
  SettingInfo& default_is(std::string text) {
    default_text = std::move(text);
    return *this;
  }
  /// A string setting that must not stay empty.
  SettingInfo& needed() {
    required = true;
    return *this;
  }

  std::string name, metavar, help, json_path;
  std::optional<int64_t> min, max;
  std::vector<std::pair<std::string, std::string>> choices;
  std::optional<std::string> default_text;
  bool required = false;
};

}  // namespace vorlen
