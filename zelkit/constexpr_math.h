#pragma once

// The <cmath> functions are not constexpr in C++20 (g++ folds them anyway, clang does not), so
// these let tables be computed at compile time on any compiler. They work in long double for
// results accurate to the last bit of a double over the ranges the tables need, not for speed.

namespace zelkit::constexpr_math {

inline constexpr long double ln2 = 0.693147180559945309417232121458176568L;
inline constexpr long double sqrt2 = 1.414213562373095048801688724209698079L;

// Reduces x to k ln2 + t with |t| <= ln2 / 2, where the Taylor series converges fast.
constexpr long double exp(long double x) {
  const long double halves = x / ln2;
  long k = static_cast<long>(halves < 0 ? halves - 0.5L : halves + 0.5L);
  const long double t = x - static_cast<long double>(k) * ln2;
  long double term = 1;
  long double sum = 1;
  for (int n = 1; n < 30; ++n) {
    term *= t / n;
    sum += term;
  }
  for (; k > 0; --k) sum *= 2;
  for (; k < 0; ++k) sum /= 2;
  return sum;
}

// For y > 0. Reduces y to m 2^e with m in [1/sqrt2, sqrt2), then log m = 2 atanh((m-1)/(m+1)),
// whose series has a ratio below 0.03 there.
constexpr long double log(long double y) {
  int exponent = 0;
  while (y >= sqrt2) {
    y /= 2;
    ++exponent;
  }
  while (y < sqrt2 / 2) {
    y *= 2;
    --exponent;
  }
  const long double s = (y - 1) / (y + 1);
  long double power = s;
  long double sum = 0;
  for (int n = 1; n < 60; n += 2) {
    sum += power / n;
    power *= s * s;
  }
  return 2 * sum + exponent * ln2;
}

// For y >= 0. Newton's iteration started above the root decreases monotonically, so it has
// converged as soon as a step fails to decrease.
constexpr long double sqrt(long double y) {
  if (y == 0) return 0;
  long double root = y < 1 ? 1 : y;
  for (;;) {
    const long double next = (root + y / root) / 2;
    if (next >= root) return root;
    root = next;
  }
}

}  // namespace zelkit::constexpr_math
