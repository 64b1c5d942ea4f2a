// Broken data files, one of each kind the reader must refuse, shared by the reader's tests and
// the tool's end-to-end tests.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace test_support {

// Pairs broken inputs with the way each must be refused, so that tests reading them from a path or
// a pipe share one table and one wording. A caller walks broken_files(), feeds the bytes of an
// entry to the program under some file name, and compares the error output with message() for that
// same name. The expected refusal tells a bad text part from a good one whose samples run out.
struct broken_file {
  enum class refusal { header, short_block };
  const char* what;
  std::string bytes;
  refusal expected;

  // The message line (without its newline) for the file read under `name`.
  std::string message(const std::string& name) const {
    return (expected == refusal::header ? "Header error reading "
                                        : "Sample block too short reading ") +
           name;
  }
};

// Most header entries break one rule and keep the rest plausible. 4294967297 is 2^32 + 1, which
// would pass for 1 channel if cut to 32 bits; -2 and -3 multiply to the 6 in the first field, so
// checking the product alone would miss them; 65536 * 32768 is 2^31, one more than a signed 32-bit
// integer holds. The overlong name and unit announce 0 points, so no missing samples can be
// blamed. Among the short blocks, 2 points of 1 channel need 8 bytes, and substr keeps 7.
inline std::vector<broken_file> broken_files() {
  using refusal = broken_file::refusal;
  return {
      {"empty file", "", refusal::header},
      {"first field missing", " \n", refusal::header},
      {"first field not a number", "x 1 1 1\na b\n\n\n", refusal::header},
      {"first field a fraction", "1.5 1 1 1\na b\n\n\n", refusal::header},
      {"first field beyond 32 bits", "2147483648 1 1 1\na b\n\n\n", refusal::header},
      {"channel count missing", "1", refusal::header},
      {"channel count not a number", "1 one 1 1\na b\n\n\n", refusal::header},
      {"channel count negative", "1 -1 1 1\n\n\n", refusal::header},
      {"channel count beyond 32 bits", "1 4294967297 1 1\na b\n\n\n", refusal::header},
      {"point count missing", "1 1", refusal::header},
      {"point count negative", "1 1 -1 1\na b\n\n\n", refusal::header},
      {"both counts negative", "6 -2 -3 1\n\n\n", refusal::header},
      {"point count beyond 32 bits", "1 1 99999999999 1\na b\n\n\n", refusal::header},
      {"product beyond 32 bits", "0 65536 32768 1\n\n\n", refusal::header},
      {"frequency missing", "1 1 1\n", refusal::header},
      {"frequency not a number", "1 1 1 fast\na b\n\n\n", refusal::header},
      {"frequency exponent without digits", "1 1 1 1e\na b\n\n\n", refusal::header},
      {"unit missing at the end", "1 1 1 1\na", refusal::header},
      {"channel list missing", "2 2 1 1\n", refusal::header},
      {"second channel cut short", "2 2 1 1\na b\nc", refusal::header},
      {"name longer than 999 bytes", "0 1 0 1\n" + std::string(1000, 'n') + " u\n\n\n",
       refusal::header},
      {"unit longer than 999 bytes", "0 1 0 1\nn " + std::string(5000, 'u') + "\n\n\n",
       refusal::header},
      {"one separator newline", "1 1 1 1\na b\n\n" + be_bytes({1}), refusal::header},
      {"no separator", "1 1 1 1\na b\n" + be_bytes({1}), refusal::header},
      {"CR LF line ends", "1 1 1 1\r\na b\r\n\r\n\r\n" + be_bytes({1}), refusal::header},
      {"trailing space on the last line", "1 1 1 1\na b \n\n\n" + be_bytes({1}), refusal::header},
      {"trailing space after the header line", "0 0 0 1 \n\n\n", refusal::header},
      {"text part cut after the newlines", "0 0 0 1\n\n", refusal::header},
      {"no sample block", "2 1 2 1\na b\n\n\n", refusal::short_block},
      {"sample block one byte short", "2 1 2 1\na b\n\n\n" + be_bytes({1, 2}).substr(0, 7),
       refusal::short_block},
      {"billions of values announced", "0 1 2147483647 1\na b\n\n\n" + be_bytes({1}),
       refusal::short_block},
  };
}

}  // namespace test_support
