// chanlog cmp [--atol X] [--rtol Y] [--json] A B: whether two recordings hold the same: first
// their text parts (points, channels, rate, names and units), then their samples, bit for bit
// unless a tolerance is given. Exits 0 when they are the same and 1 when they differ, as cmp(1)
// does, and like it prints nothing (but --json's document) when they are the same.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "chanlog/data_reader.h"
#include "chanlog/sample_bytes.h"
#include "commands/commands.h"
#include "program/blocks.h"
#include "program/inputs.h"
#include "program/number_text.h"
#include "program/output.h"
#include "program/progress.h"
#include "program/read_ahead.h"
#include "program/text_table.h"

namespace chanlog::cli {
namespace {

struct cmp_options {
  std::string a, b;
  std::string atol, rtol;  // as written; empty: not given
  bool json = false;
};

std::optional<double> tolerance_from(const std::string& text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

CLI::Validator tolerance_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return tolerance_from(text) ? "" : "Not a tolerance (a number, 0 or more): " + text;
      },
      "");
}

// How two samples are held to be equal: bit for bit (a NaN equals the same NaN, 0 differs from
// -0), or, with a tolerance, as numbers: |a - b| <= atol + rtol x max(|a|, |b|), any NaN equal to
// any NaN and an infinity only to itself.
struct sameness {
  bool numeric = false;
  double atol = 0, rtol = 0;

  bool same(float a, float b) const {
    if (!numeric) return false;  // called only for samples whose bits differ
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    if (a == b) return true;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    double difference = std::abs(double(a) - double(b));
    return difference <= atol + rtol * std::max(std::abs(double(a)), std::abs(double(b)));
  }
};

// How far apart two samples that differ are: infinitely, when one is not finite and the other is
// not the same kind (samples that differ only in the bits of a NaN are 0 apart).
double distance(float a, float b) {
  if (std::isfinite(a) && std::isfinite(b)) return std::abs(double(a) - double(b));
  if ((std::isnan(a) && std::isnan(b)) || a == b) return 0;
  return std::numeric_limits<double>::infinity();
}

// Distances are given to the precision of the samples, as the samples are.
struct channel_differences {
  std::int64_t points = 0;  // that differ
  double largest = -1;      // distance; -1 while none differs
  std::int64_t point = -1;  // where the largest is, the first such point
  float a = 0, b = 0;       // there
};

struct first_difference {
  std::size_t channel;
  std::int64_t point;
  float a, b;
};

struct header_difference {
  std::string text;  // "points 100 and 99"
  nlohmann::json json;
};

struct comparison {
  std::vector<header_difference> header;
  bool samples_compared = false;
  std::optional<first_difference> first;
  std::vector<channel_differences> channels;
  bool equal() const { return header.empty() && !first; }
};

nlohmann::json channel_json(const channel& c) {
  return {{"name", c.name}, {"unit", c.unit}};
}

// Samples in JSON: numbers where finite, otherwise "nan", "inf" or "-inf", which null would not
// tell apart.
nlohmann::json sample_json(float value) {
  if (std::isfinite(value)) return json_float(value);
  return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

std::vector<header_difference> compare_headers(const recording_header& a,
                                               const recording_header& b) {
  std::vector<header_difference> found;
  auto add_count = [&](const char* what, std::int64_t x, std::int64_t y) {
    if (x != y)
      found.push_back({std::string(what) + " " + number_text(x) + " and " + number_text(y),
                       {{"field", what}, {"a", x}, {"b", y}}});
  };
  add_count("points", a.n_points, b.n_points);
  add_count("channels", a.n_channels(), b.n_channels());
  bool same_rate =
      a.frequency == b.frequency || (std::isnan(a.frequency) && std::isnan(b.frequency));
  if (!same_rate)
    found.push_back(
        {"rate " + number_text(a.frequency) + " and " + number_text(b.frequency),
         {{"field", "rate"}, {"a", sample_json(a.frequency)}, {"b", sample_json(b.frequency)}}});
  for (std::size_t c = 0; c < std::min(a.channels.size(), b.channels.size()); ++c)
    if (a.channels[c] != b.channels[c])
      found.push_back({"channel " + number_text(std::int64_t(c)) + " " +
                           channel_label(a.channels[c]) + " and " + channel_label(b.channels[c]),
                       {{"field", "channel"},
                        {"index", c},
                        {"a", channel_json(a.channels[c])},
                        {"b", channel_json(b.channels[c])}}});
  return found;
}

void compare_samples(data_reader& a, data_reader& b, const sameness& rule, comparison& result,
                     const context& shared) {
  const recording_header& h = a.header();
  const std::size_t width = h.channels.size();
  result.samples_compared = true;
  result.channels.assign(width, {});
  if (width == 0) return;
  const std::size_t block_rows = rows_per_block(h);
  progress bar(shared, "cmp", 2 * std::uint64_t(h.n_values()) * 4);
  read_ahead from_a(a, h.n_points, block_rows), from_b(b, h.n_points, block_rows);
  std::int64_t first_row = 0;
  for (auto words_a = from_a.next(), words_b = from_b.next(); !words_a.empty();
       first_row += std::int64_t(words_a.size() / width), words_a = from_a.next(),
            words_b = from_b.next()) {
    bar.advance(2 * words_a.size() * 4);
    // Equal bits are equal samples by either rule: most blocks of most comparisons end here.
    if (std::memcmp(words_a.data(), words_b.data(), words_a.size_bytes()) == 0) continue;
    for (std::size_t i = 0; i < words_a.size(); ++i) {
      if (words_a[i] == words_b[i]) continue;
      float x = sample_value(words_a[i]), y = sample_value(words_b[i]);
      if (rule.same(x, y)) continue;
      const std::size_t c = i % width;
      const std::int64_t point = first_row + std::int64_t(i / width);
      if (!result.first) result.first = first_difference{c, point, x, y};
      channel_differences& d = result.channels[c];
      ++d.points;
      double apart = distance(x, y);
      if (apart > d.largest) d = {d.points, apart, point, x, y};
    }
  }
}

std::string text_report(const cmp_options& options, const recording_header& ha,
                        const comparison& result) {
  const std::string prefix = options.a + " " + options.b + " differ: ";
  std::string text;
  for (const auto& d : result.header) text += prefix + d.text + "\n";
  if (!result.samples_compared) return text + prefix + "samples not compared\n";
  if (!result.first) return text;
  const first_difference& f = *result.first;
  text += prefix + "channel " + ha.channels[f.channel].name + ", point " + number_text(f.point) +
          ": " + number_text(f.a) + " and " + number_text(f.b) + "\n";
  text_table table({false, false, true, true, true, true, true});
  table.add_row({"channel", "unit", "points differing", "largest difference", "at point",
                 "in " + options.a, "in " + options.b});
  for (std::size_t c = 0; c < result.channels.size(); ++c) {
    const channel_differences& d = result.channels[c];
    if (d.points == 0) continue;
    table.add_row({ha.channels[c].name, ha.channels[c].unit, number_text(d.points),
                   number_text(float(d.largest)), number_text(d.point), number_text(d.a),
                   number_text(d.b)});
  }
  return text + table.text("  ");
}

nlohmann::json json_report(const cmp_options& options, const sameness& rule,
                           const recording_header& ha, const comparison& result) {
  nlohmann::json header = nlohmann::json::array();
  for (const auto& d : result.header) header.push_back(d.json);
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t c = 0; c < result.channels.size(); ++c) {
    const channel_differences& d = result.channels[c];
    nlohmann::json entry = {
        {"index", c}, {"name", ha.channels[c].name}, {"points_differing", d.points}};
    if (d.points > 0) {
      entry["largest_difference"] = sample_json(float(d.largest));
      entry["at_point"] = d.point;
      entry["a"] = sample_json(d.a);
      entry["b"] = sample_json(d.b);
    }
    channels.push_back(entry);
  }
  nlohmann::json first = nullptr;
  if (result.first)
    first = {{"channel", ha.channels[result.first->channel].name},
             {"index", result.first->channel},
             {"point", result.first->point},
             {"a", sample_json(result.first->a)},
             {"b", sample_json(result.first->b)}};
  nlohmann::json tolerance = nullptr;
  if (rule.numeric) tolerance = {{"atol", rule.atol}, {"rtol", rule.rtol}};
  return {{"a", options.a},
          {"b", options.b},
          {"equal", result.equal()},
          {"tolerance", tolerance},
          {"header", header},
          {"samples_compared", result.samples_compared},
          {"first_difference", first},
          {"channels", channels}};
}

void run_cmp(const cmp_options& options, context& shared) {
  refuse_standard_input_twice({options.a, options.b});
  sameness rule;
  if (!options.atol.empty() || !options.rtol.empty()) {
    rule.numeric = true;
    if (!options.atol.empty()) rule.atol = *tolerance_from(options.atol);
    if (!options.rtol.empty()) rule.rtol = *tolerance_from(options.rtol);
  }
  auto a = data_reader::open(options.a);
  auto b = data_reader::open(options.b);
  comparison result;
  result.header = compare_headers(a.header(), b.header());
  if (a.header().n_points == b.header().n_points &&
      a.header().channels.size() == b.header().channels.size())
    compare_samples(a, b, rule, result, shared);
  if (options.json)
    print_json(json_report(options, rule, a.header(), result));
  else
    print(text_report(options, a.header(), result));
  if (!result.equal()) shared.status = exit_different;
}

}  // namespace

void add_cmp(CLI::App& program, context& shared) {
  auto options = std::make_shared<cmp_options>();
  CLI::App* command = program.add_subcommand(
      "cmp", "Whether two recordings hold the same (status 0) or differ (status 1)");
  command->footer([] {
    return std::string(
        "Compares points, channels, rate, names and units, then the samples: bit for bit (a NaN\n"
        "equals the same NaN; 0 and -0 differ), or with --atol or --rtol as numbers, equal when\n"
        "|a - b| <= atol + rtol x max(|a|, |b|), any NaN equal to any NaN and an infinity only to\n"
        "itself. Prints each difference of the text parts, the first differing sample and, for\n"
        "each channel that differs, how many points do and the largest difference (infinite\n"
        "where one sample is not finite and the other not the same); nothing when they are the\n"
        "same.\n");
  });
  command->add_option("A", options->a, "A data file (- for standard input)")->required();
  command->add_option("B", options->b, "The other")->required();
  command->add_option("--atol", options->atol, "Absolute tolerance")
      ->type_name("X")
      ->check(tolerance_check());
  command->add_option("--rtol", options->rtol, "Relative tolerance")
      ->type_name("Y")
      ->check(tolerance_check());
  command->add_flag("--json", options->json,
                    "One JSON document; samples that are not finite as \"nan\", \"inf\", \"-inf\"");
  command->callback([options, &shared] { run_cmp(*options, shared); });
}

}  // namespace chanlog::cli
