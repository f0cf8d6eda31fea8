#pragma once

// Marks pool memory that no driver may touch (freed blocks, canaries,
// cached lookaside entries) for the address sanitizer; nothing in other
// builds.

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KSIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KSIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KSIM_POISON(p, n) ((void)(p), (void)(n))
#define KSIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
