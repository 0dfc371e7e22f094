// mingw-w64 has no <alloca.h>; the generated C includes it for alloca.
#pragma once
#include <malloc.h>
