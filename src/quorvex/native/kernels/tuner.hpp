// The tuner's internals that the lanes' choice (lanes_choice.cpp) and the
// hooks of the tests (tuner_hooks.cpp) reach; the trials themselves are
// declared in table.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "table.hpp"

namespace quorvex::kernels::tuning {

// QUORVEX_WALK as read once (a malformed value throws), and the walk forced
// for every class now (QUORVEX_WALK or quorvex_set_walk), if any.
const std::optional<Walk>& forced_walk();
std::optional<Walk> forced_walk_now();
int forced_now();
extern std::atomic<int> forced_for_all;  // the forced walk, or -1
const char* walk_name(Walk walk);
// False when `setting` names no walk; `forced` is left empty for "auto".
bool parse_walk(const char* setting, std::optional<Walk>& forced);
// Every class back to measuring.
void forget_classes();
// Held while a class records or reads its trials.
extern std::mutex measuring;

// The classes and their decisions: 0 while a class measures, then its walk
// (or loop) + 1, with a settled mark for a walk class that no longer tries
// again.
int walk_class(GateKind kind, int amp_bytes, int distance_log, bool controlled, int size_log,
               bool parallel);
int form_class(int amp_bytes, std::int64_t n, int threads);
extern std::atomic<unsigned char> class_walks[];
std::optional<Walk> settled_walk(int slot, const WalkCandidates& candidates);
// A form class's options: the serial loop in the plain walk's place.
constexpr unsigned char kSerialForm = 0;
constexpr unsigned char kParallelForm = 1;

void record_walk_time(int slot, unsigned char walk, double per_pair);
void record_form_time(const FormTrial& trial, double per_unit, double seconds);

}  // namespace quorvex::kernels::tuning
