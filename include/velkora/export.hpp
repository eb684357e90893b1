#pragma once

// Marks the library's interface; everything else stays hidden.
#if defined(VELKORA_BUILDING_LIBRARY)
#define VELKORA_EXPORT __attribute__((visibility("default")))
#else
#define VELKORA_EXPORT
#endif
