// Whole writes to a file descriptor.
#pragma once

#include <cstddef>
#include <string_view>

namespace qel::platform {

// Writes every byte, going on after interrupted and partial writes. 0, or the errno of the write
// that failed (EIO for a write that made no progress).
int write_all(int fd, std::string_view bytes);
inline int write_all(int fd, const void* data, size_t size) {
  return write_all(fd, std::string_view(static_cast<const char*>(data), size));
}

}  // namespace qel::platform
