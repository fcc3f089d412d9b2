// The words that the program's own windows show of a search (its pattern typed into a field, the
// macro's text), left out of the screen's readings.
#pragma once

#include <cstdint>

#include "host/json.h"
#include "ocr/text_search.h"

namespace qel::ocr {

// Drops the lines of a reading that lie in the program's own window and echo the search.
void drop_own_echoes(Json& result, const Search& search, int64_t ox, int64_t oy);

}  // namespace qel::ocr
