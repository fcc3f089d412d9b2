// The text-recognition module's one exported symbol: the table of its engine functions.
#include "ocr/ocr.h"
#include "ocr_module/ocr_module.h"

namespace {

using namespace qel::ocr;

const module::Table kTable = {
    module::kAbi,   ocr_image_op, ocr_pixels_op, install_models, system_ocr_languages, match_ocr_text,
    wildcard_match, utf8_to_u32,  u32_to_utf8,    is_unicode_space,     full_lower,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qel::ocr::module::Table*
qel_ocr_module_table() {
  return &kTable;
}
