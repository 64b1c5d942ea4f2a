/*
 * Exits with 0 if two channels of three points make six.
 */
#include <chanlog/chanlog.h>

int main() {
  auto record = malloc_chanlog_data(2, 3);
  return record->total_n_numbers == 6 ? 0 : 1;
}
