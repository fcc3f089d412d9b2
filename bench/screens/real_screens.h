// Screenshots of real programs on a private Xvfb (this folder, made by make_screens.sh), as the
// image search's tests and its benchmark read them, the textured cut-outs both take from them, and
// the answers a search of them must give.
#pragma once

#include <cstdint>
#include <vector>

#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::screens {

// The picture of this folder named `name`; an empty picture, with the reason on stderr, when it
// cannot be read.
vision::RgbImage load(const char* name);

// Whether a cut-out has texture: a spread of values over most of its rows, as text and icons have.
bool textured(const vision::RgbImage& p);

// The first textured w x h cut-out of `screen` at places drawn from `seed`; the top-left w x h
// corner when none of 200,000 places is.
vision::RgbImage textured_cut(const vision::RgbImage& screen, uint32_t w, uint32_t h,
                              uint32_t seed);

// What find_template must answer: every peak of the whole score map, best first (stable), thinned
// by an intersection-over-union of 0.25, at most max_results.
std::vector<vision::TemplateMatch> exact_answers(const vision::RgbImage& hay,
                                                 const vision::RgbImage& pat,
                                                 const vision::SearchOptions& o);

}  // namespace qel::screens
