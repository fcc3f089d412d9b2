// The program built beside the benches, which some of them start as the browser would.
#pragma once

namespace qel::bench {

// The path of the built qelvane executable.
const char* built_program();

}  // namespace qel::bench
