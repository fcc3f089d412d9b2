/*
 * Checks the registered convolution layer from two sides: which implementation the layer factory
 * hands back for given parameters, and whether a net's output matches a plain summation. Both
 * tests register the layer before they create anything, because the factory is consulted at
 * creation. Parameters, weights and inputs come from generators with fixed seeds, so a failing
 * case repeats with the same numbers.
 */
#include "ocr/depthwise_conv.h"

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.details.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <string>
#include <vector>

namespace qel::ocr {
namespace {

// `channels` also serves as the group count and the output count, which gives each filter a single
// input channel.
struct Conv {
  int channels, kh, kw, sh, sw;
  std::vector<int> pad;  // top, left, bottom, right
  bool bias;
  bool relu;  // an activation after it
};

// Draws from the caller's generator, so adding or reordering cases changes the weights of the
// later ones. The blobs must go in as weights, then bias.
cv::dnn::LayerParams conv_params(const Conv& c, cv::RNG& rng) {
  cv::dnn::LayerParams p;
  p.name = "conv";
  p.type = "Convolution";
  const int kernel[2] = {c.kh, c.kw}, stride[2] = {c.sh, c.sw};
  p.set("kernel_size", cv::dnn::DictValue::arrayInt(kernel, 2));
  p.set("stride", cv::dnn::DictValue::arrayInt(stride, 2));
  p.set("pad", cv::dnn::DictValue::arrayInt(c.pad.data(), int(c.pad.size())));
  p.set("group", c.channels);
  p.set("num_output", c.channels);
  p.set("bias_term", c.bias);
  int wdims[4] = {c.channels, 1, c.kh, c.kw};
  cv::Mat w(4, wdims, CV_32F);
  rng.fill(w, cv::RNG::UNIFORM, -1.0, 1.0);
  p.blobs.push_back(w);
  if (c.bias) {
    cv::Mat b(1, c.channels, CV_32F);
    rng.fill(b, cv::RNG::UNIFORM, -1.0, 1.0);
    p.blobs.push_back(b);
  }
  return p;
}

// The convolution by its definition, in doubles.
cv::Mat reference(const Conv& c, const cv::dnn::LayerParams& p, const cv::Mat& in) {
  const int H = in.size[2], W = in.size[3];
  // The division rounds down, dropping a last step the kernel cannot complete: 12 rows padded by 2
  // + 2, kernel 5, stride 2 give 11 / 2 + 1 = 6.
  const int OH = (H + c.pad[0] + c.pad[2] - c.kh) / c.sh + 1,
            OW = (W + c.pad[1] + c.pad[3] - c.kw) / c.sw + 1;
  int dims[4] = {1, c.channels, OH, OW};
  cv::Mat out(4, dims, CV_32F);
  for (int ch = 0; ch < c.channels; ++ch)
    for (int oy = 0; oy < OH; ++oy)
      for (int ox = 0; ox < OW; ++ox) {
        double sum = c.bias ? p.blobs[1].ptr<float>()[ch] : 0.0;
        for (int i = 0; i < c.kh; ++i)
          for (int j = 0; j < c.kw; ++j) {
            // Position in the unpadded input: with padding 2 the first tap lands on row -2.
            // Skipping such taps equals reading zeros from the border.
            const int y = oy * c.sh + i - c.pad[0], x = ox * c.sw + j - c.pad[1];
            if (y < 0 || x < 0 || y >= H || x >= W) continue;
            sum += double(p.blobs[0].ptr<float>()[(ch * c.kh + i) * c.kw + j]) *
                   in.ptr<float>(0, ch)[size_t(y) * W + x];
          }
        if (c.relu && sum < 0) sum = 0;
        out.ptr<float>(0, ch)[size_t(oy) * OW + ox] = float(sum);
      }
  return out;
}

TEST(DepthwiseConvolution, ServesDepthwiseKernelsOtherThanThreeByThree) {
  use_own_depthwise_convolution();
  cv::RNG rng(3);
  struct Case {
    const char* name;
    Conv conv;
    bool ours;
  } cases[] = {
      {"5 x 5 depthwise", {8, 5, 5, 1, 1, {2, 2, 2, 2}, true, false}, true},
      {"7 x 7 depthwise", {4, 7, 7, 1, 1, {3, 3, 3, 3}, false, false}, true},
      {"3 x 3 depthwise: OpenCV's fast path", {8, 3, 3, 1, 1, {1, 1, 1, 1}, true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::dnn::LayerParams p = conv_params(c.conv, rng);
    cv::Ptr<cv::dnn::Layer> layer = cv::dnn::LayerFactory::createLayerInstance("Convolution", p);
    ASSERT_FALSE(layer.empty());
    // The own layer derives straight from Layer, so the cast to ConvolutionLayer comes back empty
    // for it and succeeds for OpenCV's.
    EXPECT_EQ(layer.dynamicCast<cv::dnn::ConvolutionLayer>().empty(), c.ours);
  }
  // A full convolution (one group) stays OpenCV's.
  cv::dnn::LayerParams dense = conv_params({4, 5, 5, 1, 1, {2, 2, 2, 2}, true, false}, rng);
  // With one group every filter spans all four input channels, so the depthwise weights are
  // replaced before the group count is changed.
  int wdims[4] = {4, 4, 5, 5};
  dense.blobs[0] = cv::Mat(4, wdims, CV_32F, cv::Scalar(0.5));
  dense.set("group", 1);
  EXPECT_FALSE(cv::dnn::LayerFactory::createLayerInstance("Convolution", dense)
                   .dynamicCast<cv::dnn::ConvolutionLayer>()
                   .empty());
}

TEST(DepthwiseConvolution, AnswersTheConvolutionOfItsDefinition) {
  use_own_depthwise_convolution();
  cv::RNG rng(11);
  struct Case {
    const char* name;
    Conv conv;
    int h, w;
  } cases[] = {
      {"5 x 5, same size, bias", {6, 5, 5, 1, 1, {2, 2, 2, 2}, true, false}, 12, 40},
      {"5 x 5, stride 2", {6, 5, 5, 2, 2, {2, 2, 2, 2}, true, false}, 13, 21},
      {"5 x 5, rows halved only (2 x 1)", {5, 5, 5, 2, 1, {2, 2, 2, 2}, false, false}, 12, 33},
      {"uneven padding", {3, 5, 5, 1, 1, {1, 2, 3, 0}, true, false}, 9, 17},
      {"no padding, 7 x 7", {4, 7, 7, 1, 1, {0, 0, 0, 0}, true, false}, 15, 9},
      {"1 x 5 rows only", {4, 1, 5, 1, 1, {0, 2, 0, 2}, true, false}, 6, 30},
      {"input smaller than the kernel, padded", {2, 5, 5, 1, 1, {2, 2, 2, 2}, true, false}, 3, 2},
      {"an activation after it", {6, 5, 5, 1, 1, {2, 2, 2, 2}, true, true}, 12, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::dnn::LayerParams p = conv_params(c.conv, rng);
    cv::dnn::Net net;
    net.addLayerToPrev(p.name, p.type, p);
    // The ReLU is a layer of its own, so this case also covers what the net does with an
    // activation that follows the convolution.
    if (c.conv.relu) {
      cv::dnn::LayerParams relu;
      net.addLayerToPrev("relu", "ReLU", relu);
    }
    int dims[4] = {1, c.conv.channels, c.h, c.w};
    cv::Mat in(4, dims, CV_32F);
    rng.fill(in, cv::RNG::UNIFORM, -2.0, 2.0);
    net.setInput(in);
    cv::Mat got = net.forward();
    cv::Mat want = reference(c.conv, p, in);
    // Stops here on a mismatch, since the norm below needs equal shapes.
    ASSERT_EQ(cv::dnn::shape(got), cv::dnn::shape(want));
    // Bounds the worst single element; the slack covers float sums compared with sums made in
    // doubles.
    EXPECT_LE(cv::norm(got, want, cv::NORM_INF), 1e-4);
  }
}

}  // namespace
}  // namespace qel::ocr
