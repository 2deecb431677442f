// libFuzzer's entry point for one target body; the build names the body in VORELA_FUZZ_BODY.
#include <cstdio>
#include <cstdlib>

#include "fuzz/controltext_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fault = vorela::fuzz::VORELA_FUZZ_BODY(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
