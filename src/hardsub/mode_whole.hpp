// --whole: every picture decoded, burnt and encoded in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hardsub/output.hpp"

namespace quibrel::hardsub::engine {

// The whole movie, decoded, burnt and encoded in one pass, with ORIGINAL's
// I-picture positions and coding values, under the size rule.
bool whole_movie(const job& j);

}  // namespace quibrel::hardsub::engine
