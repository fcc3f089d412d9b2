// The depthwise convolution layer (see depthwise_conv.h). Built with -O3: the per-tap row loops
// are what the compiler vectorises there and leaves scalar at -O2.
#include "ocr/depthwise_conv.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include <cstring>
#include <mutex>
#include <vector>

namespace qel::ocr {

namespace {

using cv::dnn::LayerParams;
using cv::dnn::MatShape;

// An array parameter of two values (rows, columns), given as one or two; `fallback` when absent.
bool pair_param(const LayerParams& p, const char* name, int fallback, int out[2]) {
  out[0] = out[1] = fallback;
  if (!p.has(name)) return true;
  const cv::dnn::DictValue& v = p.get(name);
  if (v.size() == 1)
    out[0] = out[1] = v.get<int>(0);
  else if (v.size() == 2)
    out[0] = v.get<int>(0), out[1] = v.get<int>(1);
  else
    return false;
  return true;
}

// Padding as top, left, bottom, right.
bool pad_param(const LayerParams& p, int pad[4]) {
  pad[0] = pad[1] = pad[2] = pad[3] = 0;
  if (p.has("pad")) {
    const cv::dnn::DictValue& v = p.get("pad");
    if (v.size() == 4) {
      for (int i = 0; i < 4; ++i) pad[i] = v.get<int>(i);
    } else if (v.size() == 2) {
      pad[0] = pad[2] = v.get<int>(0), pad[1] = pad[3] = v.get<int>(1);
    } else if (v.size() == 1) {
      pad[0] = pad[1] = pad[2] = pad[3] = v.get<int>(0);
    } else {
      return false;
    }
  } else {
    pad[0] = pad[2] = p.get<int>("pad_h", 0);
    pad[1] = pad[3] = p.get<int>("pad_w", 0);
  }
  return pad[0] >= 0 && pad[1] >= 0 && pad[2] >= 0 && pad[3] >= 0;
}

// One filter per channel: weights [C, 1, kh, kw], bias [C] when given; input and output NCHW
// floats.
class DepthwiseConvolution : public cv::dnn::Layer {
 public:
  DepthwiseConvolution(const LayerParams& params, const int kernel[2], const int stride[2],
                       const int pad[4])
      : cv::dnn::Layer(params),
        kh_(kernel[0]),
        kw_(kernel[1]),
        sh_(stride[0]),
        sw_(stride[1]),
        pt_(pad[0]),
        pl_(pad[1]),
        pb_(pad[2]),
        pr_(pad[3]) {}

  bool supportBackend(int backend) override { return backend == cv::dnn::DNN_BACKEND_OPENCV; }

  bool getMemoryShapes(const std::vector<MatShape>& inputs, const int,
                       std::vector<MatShape>& outputs, std::vector<MatShape>&) const override {
    const MatShape& in = inputs[0];
    CV_Assert(in.size() == 4 && in[1] == blobs[0].size[0]);
    // A side of 0 is not known yet (the importer infers shapes before the input's size is set).
    auto side = [](int n, int pad, int k, int s) { return n > 0 ? (n + pad - k) / s + 1 : 0; };
    outputs.assign(1, MatShape{in[0], in[1], side(in[2], pt_ + pb_, kh_, sh_),
                               side(in[3], pl_ + pr_, kw_, sw_)});
    return false;
  }

  // No activation is fused into the layer (the default refusal): an activation fused so, through
  // its per-channel slice call, gave wrong detection maps (the models' HardSwish); it runs as a
  // layer of its own after this one.

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
               cv::OutputArrayOfArrays) override {
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat& in = inputs[0];
    cv::Mat& out = outputs[0];
    CV_Assert(in.type() == CV_32F && in.isContinuous() && out.isContinuous());
    const int N = in.size[0], C = in.size[1], H = in.size[2], W = in.size[3];
    const int OH = out.size[2], OW = out.size[3];
    const int PH = H + pt_ + pb_, PW = W + pl_ + pr_;
    const float* weights = blobs[0].ptr<float>();
    const float* bias = blobs.size() > 1 ? blobs[1].ptr<float>() : nullptr;
    cv::parallel_for_(cv::Range(0, N * C), [&](const cv::Range& range) {
      // The channel's plane inside a border of zeros, so that no tap tests the edges.
      std::vector<float> padded(size_t(PH) * PW, 0.f);
      for (int nc = range.start; nc < range.end; ++nc) {
        const int c = nc % C;
        const float* src = in.ptr<float>() + size_t(nc) * H * W;
        for (int y = 0; y < H; ++y)
          std::memcpy(&padded[size_t(y + pt_) * PW + pl_], src + size_t(y) * W,
                      sizeof(float) * size_t(W));
        float* dst = out.ptr<float>() + size_t(nc) * OH * OW;
        const float* k = weights + size_t(c) * kh_ * kw_;
        const float b = bias ? bias[c] : 0.f;
        for (int oy = 0; oy < OH; ++oy) {
          float* __restrict o = dst + size_t(oy) * OW;
          for (int ox = 0; ox < OW; ++ox) o[ox] = b;
          for (int i = 0; i < kh_; ++i) {
            const float* row = &padded[size_t(oy * sh_ + i) * PW];
            for (int j = 0; j < kw_; ++j) {
              const float w = k[i * kw_ + j];
              const float* __restrict s = row + j;
              if (sw_ == 1)
                for (int ox = 0; ox < OW; ++ox) o[ox] += w * s[ox];
              else
                for (int ox = 0; ox < OW; ++ox) o[ox] += w * s[size_t(ox) * sw_];
            }
          }
        }
      }
    });
  }

 private:
  int kh_, kw_, sh_, sw_, pt_, pl_, pb_, pr_;
};

cv::Ptr<cv::dnn::Layer> make_convolution(LayerParams& params) {
  int kernel[2], stride[2], dilation[2], pad[4];
  const int group = params.get<int>("group", 1);
  const bool ours =
      params.blobs.size() >= 1 && params.blobs.size() <= 2 && params.blobs[0].dims == 4 &&
      params.blobs[0].type() == CV_32F && pair_param(params, "kernel_size", 1, kernel) &&
      pair_param(params, "stride", 1, stride) && pair_param(params, "dilation", 1, dilation) &&
      pad_param(params, pad) && !params.has("pad_mode") && dilation[0] == 1 && dilation[1] == 1 &&
      stride[0] > 0 && stride[1] > 0 && group > 1 && params.blobs[0].size[0] == group &&
      params.blobs[0].size[1] == 1 && params.blobs[0].size[2] == kernel[0] &&
      params.blobs[0].size[3] == kernel[1] && !(kernel[0] == 3 && kernel[1] == 3) &&
      (params.blobs.size() == 1 ||
       (params.blobs[1].type() == CV_32F && params.blobs[1].total() == size_t(group)));
  if (ours) return cv::makePtr<DepthwiseConvolution>(params, kernel, stride, pad);
  return cv::dnn::ConvolutionLayer::create(params);
}

}  // namespace

void use_own_depthwise_convolution() {
  static std::once_flag once;
  std::call_once(once,
                 [] { cv::dnn::LayerFactory::registerLayer("Convolution", make_convolution); });
}

}  // namespace qel::ocr
