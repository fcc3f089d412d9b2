// The local engine's own depthwise convolution layer for OpenCV DNN.
//
// OpenCV 4.6 computes a depthwise convolution (one filter per channel) quickly only for 3 x 3
// kernels; other sizes take the general grouped path, one tiny matrix product per channel, at a
// tenth of the speed. Both models of the local engine are built of 5 x 5 depthwise blocks: in a
// recognition strip they took more than half of its time. Once set up, every net built after
// runs such layers (any kernel but 3 x 3, no dilation, explicit padding) on this layer, whose
// results equal OpenCV's own up to the order of the float additions; every other convolution is
// OpenCV's.
#pragma once

namespace qel::ocr {

// Registers the layer for the nets built from now on in this process. Thread-safe; once only.
void use_own_depthwise_convolution();

}  // namespace qel::ocr
