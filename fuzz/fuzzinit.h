#pragma once
// libFuzzer's initializer for targets that need only the start-up clock and the trace rings.
// Included by exactly one file of each fuzz target.
#include "core/common.h"
#include "core/logging.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    InitializeCommonModule();
    InitializeLoggingModule();
    return 0;
}
