/* lwIP's platform definitions for the packet bridge (Linux and Windows, little-endian). */
#ifndef HALVIK_LWIP_ARCH_CC_H
#define HALVIK_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                      \
  do {                                                               \
    fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                         \
  } while (0)
#define LWIP_RAND() ((u32_t)rand())
#define LWIP_ERRNO_STDINCLUDE 1

#endif /* HALVIK_LWIP_ARCH_CC_H */
