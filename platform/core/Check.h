// Checks of what must hold. RAVAVIZA_CHECK stays on in every build: a broken invariant ends the
// process with its place and condition instead of running on with bad state. RAVAVIZA_DCHECK is for
// checks too costly for release: on in debug builds and in the sanitizer and fuzz builds
// (RAVAVIZA_DCHECK_ON), compiled out (the condition unevaluated) elsewhere.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace ravaviza::core {

[[noreturn]] inline void checkFailed(const char* file, int line, const char* condition) noexcept {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace ravaviza::core

#define RAVAVIZA_CHECK(cond) \
    ((cond) ? static_cast<void>(0) : ::ravaviza::core::checkFailed(__FILE__, __LINE__, #cond))

#if defined(RAVAVIZA_DCHECK_ON) || !defined(NDEBUG)
#define RAVAVIZA_DCHECK_IS_ON 1
#define RAVAVIZA_DCHECK(cond) RAVAVIZA_CHECK(cond)
#else
#define RAVAVIZA_DCHECK_IS_ON 0
#define RAVAVIZA_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#endif
