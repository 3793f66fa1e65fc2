// Loaded into nbdkit after the sanitizers' runtimes, in a build with them. Their runtime starts at
// the first call it intercepts, and in nbdkit that is a malloc inside newlocale, which libp11-kit's
// constructor calls with glibc's locale lock held for writing: the runtime's start looks up a
// symbol that is not there, and the words of that error take and give back the same lock, which
// leaves it broken. At nbdkit's exit libp11-kit's destructor frees its locale, waits on that lock
// for ever, and nbdkit never ends. Here newlocale starts the runtime first, outside the lock.
#include <dlfcn.h>
#include <locale.h>

#include <cstdlib>

extern "C" locale_t newlocale(int category_mask, const char* locale, locale_t base) {
    using newlocale_function = locale_t (*)(int, const char*, locale_t);
    static newlocale_function next = nullptr;
    if (next == nullptr) {
        // volatile: a malloc and free of nothing else would be left out by the compiler.
        void* volatile started = std::malloc(1);
        std::free(started);
        next = reinterpret_cast<newlocale_function>(dlsym(RTLD_NEXT, "newlocale"));
    }
    return next(category_mask, locale, base);
}
