// libFuzzer entry point; BUSLENS_FUZZ_HARNESS names the harness that this target runs.
#include "harness.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzharness::QuietMessages quiet;
    const std::string fault = fuzzharness::BUSLENS_FUZZ_HARNESS(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "==buslens== %s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
