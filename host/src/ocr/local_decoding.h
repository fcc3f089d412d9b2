// The local engine's decoding of what the recognition net decided for each step of a segment: runs
// of classes, the blanks the line's spacing shows, and the characters with their boxes.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ocr/local_pipeline.h"

namespace qel::ocr {

// A run of output steps that decided one class.
struct Run {
  int cls, t0, t1;
  bool sure = false;  // a space decided by some step itself
};

// The classes of one reading: the last is the space, the others (past the blank) the engine's
// dictionary entries.
struct Classes {
  const LocalEngine& engine;
  int count;
  bool is_space(const Run& run) const { return run.cls == count - 1; }
  std::u32string text_of(const Run& run) const {
    if (run.cls <= 0 || is_space(run) || size_t(run.cls) > engine.dictionary.size()) return U"";
    return engine.dictionary[size_t(run.cls) - 1];
  }
};

// The runs of classes a read segment decided; its spaces at its ends come from its padding.
std::vector<Run> segment_class_runs(const Segment& s, const std::vector<int>& decided,
                                    const Classes& cls);

// Each line's own spacing, from all its segments: the gap between characters of a word, and
// the gap where the model saw a blank between letters. A line longer than a strip is read in
// pieces, and a piece alone may hold too few blanks to tell.
struct Spacing {
  double char_gap = 0;    // median empty columns between characters the model read apart
  double blank_gap = -1;  // median empty columns across the model's blanks; -1: it saw none
};

std::vector<Spacing> line_spacings(const PreparedRun& prepared,
                                   const std::vector<std::optional<std::vector<Run>>>& segment_runs,
                                   const Classes& cls);

// The characters a read segment adds to its line, blanks included, in image pixels.
void segment_chars(const Segment& s, const std::vector<Run>& runs, const PreparedRun& prepared,
                   const Spacing& line_spacing, const Classes& cls,
                   std::vector<RecognizedChar>& chars);

}  // namespace qel::ocr
