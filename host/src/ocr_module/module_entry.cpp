// The text-recognition module's one exported symbol: the table of its engine functions.
#include "host/program_log.h"
#include "ocr/ocr.h"
#include "ocr_module/ocr_module.h"

namespace {

using namespace qel::ocr;

// The pointer is captured by value, so the installed sink stays usable after this call returns.
void log_through(void (*log)(std::string_view kind, std::string_view text)) {
  qel::set_program_log([log](std::string_view kind, std::string_view text) { log(kind, text); });
}

// The declared type picks the overload without a line filter.
qel::HostResult (*const kPixels)(const qel::Json&, const qel::RgbImage&,
                                 const Deadline&) = ocr_pixels_op;
qel::HostResult (*const kPixelsLines)(const qel::Json&, const qel::RgbImage&, const Deadline&,
                                      const LineFilter&) = ocr_pixels_op;

// Entries are positional and must follow the field order of Table; the loader compares kAbi before
// it uses any other entry.
const module::Table kTable = {
    module::kAbi,   ocr_image_op,   kPixels,     install_models, system_ocr_languages,
    match_ocr_text, wildcard_match, utf8_to_u32, u32_to_utf8,    is_unicode_space,
    full_lower,     kPixelsLines,   log_through,
};

}  // namespace

// C linkage keeps the name unmangled, so dlsym finds it by the string kEntry.
extern "C" __attribute__((visibility("default"))) const qel::ocr::module::Table*
qel_ocr_module_table() {
  return &kTable;
}
