// The local engine's models, loaded once for the process from the installed files: the engine,
// or why it cannot read.
#pragma once

#include <memory>

#include "ocr/local_pipeline.h"
#include "ocr/ocr.h"

namespace qel::ocr {

// The engine; with a deadline too close for loading the models (about a second), nullptr: the
// reading goes on without the local engine, and a later one with more time loads it.
Result<std::shared_ptr<const LocalEngine>> engine_by(const Deadline& deadline);

}  // namespace qel::ocr
