/* What another user would plant: a library whose start-up code leaves a mark
 * (a line in the file that $PLANTED_MARKER names), so that a test can tell
 * whether the loader ever ran it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leaveMark(void)
{
    const char* marker = getenv("PLANTED_MARKER");
    FILE* f = marker ? fopen(marker, "a") : NULL;
    if (f) {
        fputs("planted code ran\n", f);
        fclose(f);
    }
}
