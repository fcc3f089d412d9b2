// Shared-memory images of the capture paths: a segment attached to one connection, and an XImage
// over a segment of its own.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/result.h"
#include "platform/x11.h"

namespace qel::platform {

// A shared-memory segment of at least `capacity` bytes, attached to one connection, freed with it.
// Each capture lays an XImage header of its own size over it, so one segment serves every size up
// to the largest seen.
struct ShmSegment {
  Display* d = nullptr;
  XShmSegmentInfo info{};
  size_t capacity = 0;
  bool attached = false;

  ShmSegment() = default;
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() {
    if (attached) {
      XShmDetach(d, &info);
      XSync(d, False);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
  }

  static Result<std::unique_ptr<ShmSegment>> create(Display* d, size_t bytes) {
    auto s = std::make_unique<ShmSegment>();
    s->d = d;
    s->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (s->info.shmid < 0) return error(std::string("shmget: ") + std::strerror(errno));
    s->info.shmaddr = static_cast<char*>(shmat(s->info.shmid, nullptr, 0));
    if (s->info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(s->info.shmid, IPC_RMID, nullptr);
      return error(std::string("shmat: ") + std::strerror(errno));
    }
    s->info.readOnly = False;
    x11::ErrorTrap trap(d);
    XShmAttach(d, &s->info);
    auto e = trap.check();
    shmctl(s->info.shmid, IPC_RMID, nullptr);
    if (e) return error("XShmAttach: " + *e);
    s->attached = true;
    s->capacity = bytes;
    return s;
  }
};

// One shared-memory XImage over a segment of its own, freed with it.
struct ShmImage {
  std::unique_ptr<ShmSegment> seg;
  XImage* img = nullptr;

  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }

  static Result<std::unique_ptr<ShmImage>> create(Display* d, uint32_t w, uint32_t h) {
    auto s = std::make_unique<ShmImage>();
    int screen = DefaultScreen(d);
    XShmSegmentInfo probe{};
    s->img = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                             ZPixmap, nullptr, &probe, w, h);
    if (!s->img) return error("XShmCreateImage failed");
    auto seg = ShmSegment::create(d, size_t(s->img->bytes_per_line) * h);
    if (!seg) return error(seg.error());
    s->seg = std::move(seg.value());
    s->img->obdata = reinterpret_cast<char*>(&s->seg->info);
    s->img->data = s->seg->info.shmaddr;
    return s;
  }
};

}  // namespace qel::platform
