#include "core/coin.h"

#include <random>

namespace corvane::core {

bool flip_coin() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  // A middle bit: the low bits of a linear congruential generator are its
  // weakest.
  return (generator() & 0x100) != 0;
}

}  // namespace corvane::core
