// The mix of takes: a run's GOPs from its encodes at several quantisers, all
// within the shares.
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

#include "hardsub/plan.hpp"

namespace quibrel::hardsub::engine {

bool mix_takes(planned_run& r, const std::string& folder);

// The run's bytes from its takes at the levels chosen, kept in its file.
void assemble(planned_run& r, const std::string& folder);

// What the mixed runs leave of their shares (less where they are over).
std::int64_t room_left(const std::vector<planned_run>& runs);

// What the runs' own mixes leave of their shares goes to GOPs of any run,
// one take finer at a time, the cheapest first, while all their bytes stay
// within all their shares: the room goes where it buys the most GOPs.
void mix_across(std::vector<planned_run>& runs, const std::string& folder);

}  // namespace quibrel::hardsub::engine
