/* Preloaded into a program under test: the program stops itself (SIGSTOP) just
 * before each rename(), so that a test can kill it between writing a file and
 * putting it in place. Not instrumented, so that it loads before any sanitizer
 * runtime. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>

int rename(const char* from, const char* to)
{
    int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    raise(SIGSTOP);
    return real(from, to);
}
