#ifndef OPENATSTANDIN_H
#define OPENATSTANDIN_H

// A stand-in for the C library's openat in a test program: every call is
// shown to openatSeen, which the test defines, and then handed on. Included
// by one source of the program.

#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

void openatSeen(const char *name, int flags);

// With 64-bit offsets the headers bind openat to openat64, so the definition
// below defines that; the plain name is the old call.
#if defined(__USE_FILE_OFFSET64)
constexpr char kRealOpenat[] = "openat64";
#else
constexpr char kRealOpenat[] = "openat";
#endif

extern "C" int openat(int folder, const char *name, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, int));
        va_end(args);
    }
    openatSeen(name, flags);
    using Real = int (*)(int, const char *, int, ...);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, kRealOpenat));
    return real(folder, name, flags, mode);
}

#endif // OPENATSTANDIN_H
