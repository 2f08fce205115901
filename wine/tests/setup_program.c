/* Plays a vendor's installer for comrt-wine install: writes its arguments, one
 * per line, to the file named by the first, and exits with the status named by
 * the second. */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    FILE* out = fopen(argv[1], "wb");
    if (!out)
        return 3;
    for (int i = 2; i < argc; ++i)
        fprintf(out, "%s\n", argv[i]);
    fclose(out);
    return atoi(argv[2]);
}
