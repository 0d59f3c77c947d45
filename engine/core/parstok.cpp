// Build-time helper: copies a grammar file, replacing its "@TOKENS@" line
// by the token block of the language's definitions (one "%token" line per
// named token), so that no grammar writes a token number itself.
//   parstok <grammar.y> <out.y>
#include <cstdio>
#include <cstring>

#include "engine/core/parsdefs.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: parstok grammar.y out.y\n");
        return 1;
    }
    FILE *in = std::fopen(argv[1], "r");
    if (!in) {
        std::perror(argv[1]);
        return 1;
    }
    FILE *out = std::fopen(argv[2], "w");
    if (!out) {
        std::perror(argv[2]);
        std::fclose(in);
        return 1;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, in)) {
        if (!std::strstr(line, "@TOKENS@")) {
            std::fputs(line, out);
            continue;
        }
#define PARS_TOKEN_LINE(name, number) std::fprintf(out, "%%token %s %d\n", #name, number);
        PARS_TOKENS(PARS_TOKEN_LINE)
#undef PARS_TOKEN_LINE
    }
    std::fclose(in);
    return std::fclose(out) == 0 ? 0 : 1;
}
