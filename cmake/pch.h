// Precompiled header: the stable external headers that nearly every translation unit needs.
#pragma once
#include <torch/torch.h>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>
