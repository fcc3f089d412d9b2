// The text-recognition module's one exported symbol: the table of its engine functions.
#include "ocr/ocr.h"
#include "ocr_module/ocr_module.h"

namespace {

using namespace qel::ocr;

qel::HostResult (*const kPixels)(const qel::Json&, const qel::RgbImage&,
                                 const Deadline&) = ocr_pixels_op;
qel::HostResult (*const kPixelsLines)(const qel::Json&, const qel::RgbImage&, const Deadline&,
                                      const LineFilter&) = ocr_pixels_op;

const module::Table kTable = {
    module::kAbi,         ocr_image_op,     kPixels,        install_models,
    system_ocr_languages, match_ocr_text,   wildcard_match, utf8_to_u32,
    u32_to_utf8,          is_unicode_space, full_lower,     kPixelsLines,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::ocr::module::Table*
qel_ocr_module_table() {
  return &kTable;
}
