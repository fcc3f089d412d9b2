// A screen image made ready for a provider: scaled down past the pixel limit, PNG in base64.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/ai_client.h"
#include "platform/result.h"

namespace qel {

struct PreparedImage {
  std::string base64;
  SentImage sent;
};

Result<PreparedImage> prepare_image(const std::vector<uint8_t>& bytes);

}  // namespace qel
