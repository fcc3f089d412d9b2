// The check windows of the coarse-to-fine search: the exact scores of small windows round the
// places the coarse pass chose, and the hits they hold.
#pragma once

#include <cstdint>
#include <vector>

#include "score_kernel.h"
#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::vision::detail {

// What the check windows of one search share: the pattern's rows in the order they are summed
// (most variation first, so the bound on what is still to come falls fast) and, per group of
// rows, the pattern's remaining variation and its channel sums over the rows done; per row its
// channel means less the pattern's, and per group the variation of the remaining rows about
// their own means (see detail::CheckJob).
struct CheckPlan {
  std::vector<uint32_t> order, group_end;
  std::vector<double> rest_energy, done_sum;
  std::vector<double> row_dev, rest_residual, done_dev;
  double dev_all[3] = {0, 0, 0}, dev_abs_max[3] = {0, 0, 0};
};

CheckPlan check_plan(const RgbImage& pat, const PatternView& p);

// The hits of the check window of w x h haystack pixels at (x0, y0) (see check_windows.cpp); the
// scores come from `whole` when it is not null, else from the window's own sums, whose
// multiply-adds are added to `work`.
std::vector<TemplateMatch> check_place(const RgbImage& hay, const PatternView& p,
                                       const CheckPlan& plan, uint32_t x0, uint32_t y0, uint32_t w,
                                       uint32_t h, float threshold, float scale,
                                       const ScoreMap* whole, uint64_t& work);

}  // namespace qel::vision::detail
