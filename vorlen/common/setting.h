// The settings of options structs, LibTorch style with bindable storage.
//
//   struct ModelLayout {
//     VORLEN_SETTING(int, tp) = 1;
//   };
//   auto layout = ModelLayout().tp(2);   // chained
//   layout.tp();                          // 2
//   &ModelLayout::tp_                     // the storage, for tables that bind settings
#pragma once

#include <utility>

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

