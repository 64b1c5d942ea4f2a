#pragma once

#include <cstdint>

namespace zelkit {

// xoshiro256++ (Blackman and Vigna): 256 bits of state, period 2^256 - 1, and a scrambler that
// leaves no weak bits, so the low bits of a draw are as good as the high ones.
struct xoshiro256pp_state {
  uint64_t word[4];
};

constexpr uint64_t rotate_left(uint64_t value, int shift) {
  return (value << shift) | (value >> (64 - shift));
}

// splitmix64 turns any seed, zero and neighbouring seeds included, into well-mixed state words;
// being a bijection of its counter it never yields four zero words, the one state xoshiro
// cannot leave.
constexpr uint64_t splitmix64_next(uint64_t& counter) {
  counter += 0x9e3779b97f4a7c15;
  uint64_t mixed = counter;
  mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9;
  mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111eb;
  return mixed ^ (mixed >> 31);
}

constexpr xoshiro256pp_state xoshiro256pp_seeded(uint64_t seed) {
  xoshiro256pp_state state{};
  for (uint64_t& word : state.word) word = splitmix64_next(seed);
  return state;
}

constexpr uint64_t xoshiro256pp_next(xoshiro256pp_state& state) {
  uint64_t* const s = state.word;
  const uint64_t result = rotate_left(s[0] + s[3], 23) + s[0];
  const uint64_t shifted = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= shifted;
  s[3] = rotate_left(s[3], 45);
  return result;
}

}  // namespace zelkit
