// Compiled as the tools are, against the library's public usage only: it must not build, since
// an internal header of the library is out of reach from outside it.
#include "chanlog/format.h"

int main() {
  return 0;
}
