// What the program knows of sound files without libsndfile: the name wav, and the kinds of sound
// file libsndfile reads, told by their first bytes. The chanlog-sound module (sound_format.cpp)
// does the work.
#include <algorithm>
#include <optional>
#include <vector>

#include "formats/sound_format.h"
#include "modules/entries.h"
#include "program/module_loader.h"

namespace chanlog::cli {
namespace {

// Answers from one static table, sound_kinds(), which pairs a test of the first bytes with a
// description and the name endings of that kind. A path is matched on the endings and a file's
// head on the tests, and recognises() goes through kind_of(), so the two cannot disagree. Whatever
// the kind, the format is called "wav". Export and import keep no state here and pass the job on
// to the module.
class sound_front final : public format {
 public:
  std::vector<std::string> names() const override { return {"wav"}; }
  std::string description() const override {
    return "WAV, float32 bit for bit (RF64 past 4 GiB); import reads any sound file libsndfile "
           "reads";
  }
  std::string name_for_path(std::string_view path) const override;
  bool recognises(std::span<const std::byte> head, std::string& name) const override;
  std::optional<file_kind> kind_of(std::span<const std::byte> head) const override;
  bool writes() const override { return true; }
  bool reads() const override { return true; }
  void export_recording(export_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-sound", chanlog_sound_export, job);
  }
  void import_recording(import_job& job) override {
    CHANLOG_MODULE_CALL("chanlog-sound", chanlog_sound_import, job);
  }
};

// The length is checked first, so a short or empty head gives false and is never read past its
// end: "WAVE" at 8 needs 12 bytes. Case counts, which keeps "RIFF" and "riff" apart.
bool starts_with(std::span<const std::byte> head, std::string_view text, std::size_t at = 0) {
  return head.size() >= at + text.size() &&
         std::equal(text.begin(), text.end(), head.begin() + std::ptrdiff_t(at),
                    [](char c, std::byte b) { return std::byte(c) == b; });
}

// The kinds of sound file told by their first bytes, as libsndfile reads them.
struct sound_kind {
  bool (*is)(std::span<const std::byte> head);
  const char* words;
  std::vector<std::string> name_endings;
};

// Built on the first call and then shared. No two kinds accept the same first four bytes, so the
// order of the entries does not affect the result; a new kind that overlaps another would make it
// matter.
const std::vector<sound_kind>& sound_kinds() {
  static const std::vector<sound_kind> kinds = {
      {[](auto head) {
         // RIFF is a general container, so the form type at byte 8, after the four-byte size, must
         // match too.
         return (starts_with(head, "RIFF") || starts_with(head, "RF64") ||
                 starts_with(head, "BW64")) &&
                starts_with(head, "WAVE", 8);
       },
       "a WAV sound file",
       {"wav", "wave", "rf64", "bwf"}},
      {[](auto head) { return starts_with(head, "fLaC"); }, "a FLAC sound file", {"flac"}},
      {[](auto head) {
         return starts_with(head, "FORM") &&
                (starts_with(head, "AIFF", 8) || starts_with(head, "AIFC", 8));
       },
       "an AIFF sound file",
       {"aiff", "aif", "aifc"}},
      {[](auto head) { return starts_with(head, "OggS"); },
       "an Ogg sound file",
       {"ogg", "oga", "opus"}},
      {[](auto head) { return starts_with(head, ".snd"); }, "an AU sound file", {"au", "snd"}},
      // riff, then the rest of its GUID.
      {[](auto head) { return starts_with(head, "riff\x2e\x91\xcf\x11\xa5\xd6\x28\xdb"); },
       "a Wave64 sound file",
       {"w64"}},
      {[](auto head) { return starts_with(head, "caff"); }, "a CAF sound file", {"caf"}},
  };
  return kinds;
}

std::string sound_front::name_for_path(std::string_view path) const {
  // The dot is part of the match: "take.flac" gives "wav", while "takeflac" and "take.FLAC" give
  // an empty name.
  for (const sound_kind& kind : sound_kinds())
    for (const std::string& ending : kind.name_endings)
      if (path.ends_with("." + ending)) return "wav";
  return "";
}

std::optional<file_kind> sound_front::kind_of(std::span<const std::byte> head) const {
  for (const sound_kind& kind : sound_kinds())
    if (kind.is(head)) return file_kind{kind.words, kind.name_endings};
  return std::nullopt;
}

bool sound_front::recognises(std::span<const std::byte> head, std::string& name) const {
  // On failure `name` is left as the caller had it.
  if (!kind_of(head)) return false;
  name = "wav";
  return true;
}

}  // namespace

std::unique_ptr<format> make_sound_format() {
  return std::make_unique<sound_front>();
}

}  // namespace chanlog::cli
