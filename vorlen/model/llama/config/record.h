// A configuration record backed by JSON: fields read by name, unknown keys kept, so a
// Hugging Face config.json round-trips unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>
#include <utility>

#include "vorlen/common/errors.h"
#include "vorlen/common/json_text.h"

namespace vorlen::model::llama {

class Record {
 public:
  explicit Record(std::string type_name, nlohmann::json fields = nlohmann::json::object())
      : type_name_(std::move(type_name)), fields_(std::move(fields)) {
    if (!fields_.is_object())
      throw ValueError(str_cat(type_name_, " must be built from a JSON object, got ", fields_.dump()));
  }

  bool has(const std::string& key) const { return fields_.contains(key) && !fields_[key].is_null(); }

  /// The file the record was read from ("" when built in memory); messages about its fields
  /// name it.
  const std::string& source() const { return source_; }
  void set_source(std::string path) { source_ = std::move(path); }

  /// The field's value; throws AttributeError naming the record and the field when it is
  /// missing, ValueError (naming the source file too) when it has another type.
  template <class T>
  T get(const std::string& key) const {
    if (!has(key)) throw AttributeError(str_cat("'", type_name_, "' object has no attribute '", key, "'"));
    return convert<T>(key, fields_[key]);
  }
  template <class T>
  T get_or(const std::string& key, T fallback) const {
    return has(key) ? convert<T>(key, fields_[key]) : fallback;
  }
  template <class T>
  void set(const std::string& key, T value) {
    fields_[key] = std::move(value);
  }
  void erase(const std::string& key) { fields_.erase(key); }

  /// The field as stored; throws AttributeError when it is absent (null is returned as null).
  const nlohmann::json& raw(const std::string& key) const {
    if (!fields_.contains(key)) throw AttributeError(str_cat("'", type_name_, "' object has no attribute '", key, "'"));
    return fields_[key];
  }
  const nlohmann::json& json() const { return fields_; }
  nlohmann::json& json() { return fields_; }
  const std::string& type_name() const { return type_name_; }

  /// Pretty JSON with sorted keys and a trailing newline, as Hugging Face writes it.
  std::string to_json_string() const { return json_dump(fields_, 2) + "\n"; }

 private:
  template <class T>
  T convert(const std::string& key, const nlohmann::json& v) const {
    try {
      if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) throw nlohmann::json::type_error::create(302, "not a boolean", nullptr);
      } else if constexpr (std::is_integral_v<T>) {
        if (!v.is_number_integer()) throw nlohmann::json::type_error::create(302, "not an integer", nullptr);
      } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) throw nlohmann::json::type_error::create(302, "not a number", nullptr);
      }
      return v.get<T>();
    } catch (const nlohmann::json::exception&) {
      throw ValueError(str_cat("'", type_name_, "' field '", key, "' has an unexpected value ", v.dump(),
                               source_.empty() ? "" : " (in " + source_ + ")"));
    }
  }

  std::string type_name_;
  nlohmann::json fields_;
  std::string source_;
};

}  // namespace vorlen::model::llama
