/*
 * One process-wide atomic pointer holds the override; while it is null, both functions answer with
 * Env::Default(), so neither returns null.
 */
#include "platform/env.h"

#include <atomic>

namespace alertmail {
namespace {
std::atomic<Env*> g_override{nullptr};
}  // namespace

Env* CurrentEnv() {
  Env* env = g_override.load(std::memory_order_acquire);
  return env != nullptr ? env : Env::Default();
}

Env* SetEnvForTesting(Env* env) {
  Env* previous = g_override.exchange(env, std::memory_order_acq_rel);
  return previous != nullptr ? previous : Env::Default();
}

}  // namespace alertmail
