// tabvalid's command line, table-name check and progress display.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "devtools/tabvalid/tabvalid.h"
#include "runtime/err.h"
#include "runtime/mes.h"

// Turns the command line into a tv_opts, checks table names and shows a revalidation's progress on
// one terminal line that is rewritten in place. The options point into argv, which must outlive
// them. For the display, tv_pstart comes first, since it sets the start time, total and step that
// tv_prow computes with, and tv_pendrows closes the line. A quiet of 0 shows regular updates, 1
// only the opening and last ones, and 2 none.
const char TV_USAGE[] =
    "%s\t[-b|-s] [-k i]\n\t{ [-d|-n|-v|-z|-f] apl tbl } | { [-c|-m] apl tbl1 tbl2 }\n\n"
    "\t-a :\tTag le fichier en 13X\n\t-b :\tOption Semi-Silencieuse\n"
    "\t-k i :  Index de Lecture du Fichier\n\t-s :\tOption Silencieuse\n\n"
    "\t-d :\tEffacement du Fichier\n        -r :\tRetablisement des droits sur la table\n"
    "\t-g :\toption NOLOGGING (Oracle)\n\t-n :\tGeneration du fde Seul\n\t-v :\tRecopie + Init\n"
    "\t-z :\tTroncature du Fichier\n\t-f :\tRevalidation forcee\n"
    "\t-e :\tForce la recreation des indexes\n\t-x :\tRevalidation rapide\n\n"
    "\t-c :\tCopie de Fichier\n\t-m :\tMove de Fichier\n";

// Returns -1 for an unknown option or too few arguments. When several mode options are given, the
// last one wins.
int tv_parse(int argc, char **argv, tv_opts *o)
{
    *o = tv_opts{};
    // Keeps getopt from printing its own messages; the reset of optind lets the function be called
    // again.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "abcdefgk:mno:rst:vxz?")) != -1) {
        switch (c) {
        case 'v':
            o->mode = tv_mode::validate;
            o->ntab = 1;
            break;
        case 'r': o->mode = tv_mode::rights; break;
        case 'd':
            o->mode = tv_mode::remove;
            o->ntab = 1;
            break;
        case 'z':
            o->mode = tv_mode::truncate;
            o->ntab = 1;
            break;
        case 'n':
            o->mode = tv_mode::genfde;
            o->ntab = 1;
            break;
        case 'c':
            o->mode = tv_mode::copy;
            o->ntab = 2;
            break;
        case 'm':
            o->mode = tv_mode::move;
            o->ntab = 2;
            break;
        case 'f': o->force = true; break;
        case 'x': o->quick = true; break;
        case 'a': o->older = true; break;
        // -g and -e add separate bits, so giving both yields 3.
        case 'g': o->bits += 1; break;
        case 'e': o->bits += 2; break;
        case 'b': o->quiet = 1; break;
        case 's': o->quiet = 2; break;
        case 'k': o->index = std::atoi(optarg); break;
        case 'o': o->cretext = optarg; break;
        case 't': o->target = std::atoi(optarg); break;
        default: return -1;
        }
    }
    // The folder comes before the table names, hence the + 1: a copy needs three arguments.
    // Surplus ones are ignored.
    if (argc - optind < o->ntab + 1)
        return -1;
    o->folder = argv[optind];
    for (int i = 0; i < o->ntab; i++)
        o->tab[i] = argv[optind + 1 + i];
    return 0;
}

int tv_namechk(const char *name)
{
    size_t n = std::strlen(name);
    bool ok = n >= 1 && n <= 12;
    for (size_t i = 0; ok && i < n; i++) {
        // isalnum is undefined for negative values, which a plain char above 127 can have.
        unsigned char ch = static_cast<unsigned char>(name[i]);
        ok = std::isalnum(ch) || ch == '_';
    }
    return ok ? 0 : seterr(E_BADARG, name);
}

// Picks the smallest listed step not below a hundredth of the total: 1500 rows give q = 15 and
// step 20, so 75 updates. The result is at least 1, as tv_prow takes a remainder by it, and at
// most 100.
int tv_step(int32_t total)
{
    int32_t q = total / 100;
    for (int s : {1, 2, 5, 10, 20, 50, 100})
        if (s >= q)
            return s;
    return 100;
}

namespace {

double monotonic()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A clock set in p->now replaces the system's.
double clock_of(const tv_progress *p) { return p->now ? p->now() : monotonic(); }

} // namespace

void tv_pstart(tv_progress *p, int32_t total)
{
    p->t0 = clock_of(p);
    p->total = total;
    p->step = tv_step(total);
    if (p->quiet < 2) {
        std::printf("%s\r", getmes_buf(0, 15, 11));
        std::fflush(stdout);
    }
}

void tv_prow(const tv_progress *p, int32_t count, bool last)
{
    if (!(p->quiet == 0 && count % p->step == 0) && !(p->quiet < 2 && last))
        return;
    char text[96];
    double spent = clock_of(p) - p->t0;
    // In the first second no rate is shown; the test also keeps both divisions below away from
    // zero.
    if (spent >= 1 && count > 0) {
        // 500 of 2000 rows after 5 s make 100 rows/s and 1500 / 100 = 15 s left; the 0.5 rounds to
        // the nearest second.
        double rate = count / spent;
        std::snprintf(text, sizeof text, "%ld / %ld  %ld/s  %ld s        ", long(count), long(p->total),
                      long(rate), long((p->total - count) / rate + 0.5));
    } else {
        std::snprintf(text, sizeof text, "%ld / %ld        ", long(count), long(p->total));
    }
    std::printf("%s : %s\r", getmes_buf(0, 15, 11), text);
    std::fflush(stdout);
}

// The row display ends in \r, so without this newline the next output would overwrite it.
void tv_pendrows(const tv_progress *p)
{
    if (p->quiet < 2)
        std::printf("\n");
}

void tv_pindex(const tv_progress *p)
{
    if (p->quiet < 2)
        std::printf("%s\n", getmes_buf(0, 15, 34));
    std::fflush(stdout);
}
