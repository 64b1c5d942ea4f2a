#include "zelkit/gaussian.h"

// The routine lives in another library and is not inline, so the compiler keeps every call even
// though the results are dropped.
int main() {
  for (int call = 0; call < 1000000; ++call) gaussian_double(0.0, 1.0);
  return 0;
}
