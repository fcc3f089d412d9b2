// The extension's side of the link in end-to-end tests: reading the program's messages.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/json.h"
#include "net/ws_stream.h"

namespace qel::test {

// The next message of `type` from the program, skipping others; nullopt when the link closes or
// none comes within `timeout`.
inline std::optional<Json> next_of(WsStream& ws, const std::string& type,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = ws.read_for(std::chrono::milliseconds(100));
    if (!r || (r->has_value() && (*r)->kind == WsMessage::kClose)) return std::nullopt;
    if (!r->has_value() || (*r)->kind != WsMessage::kText) continue;
    Json m = Json::parse((*r)->data);
    if (m.value("type", "") == type) return m;
  }
  return std::nullopt;
}

}  // namespace qel::test
