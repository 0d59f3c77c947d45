// The session lister.
//
//   pskvl [-afghimnoptxz?] [-l language] [-u user] [-b folder] [-s service]
//
// Registry 1 of the installation holds one range of slots per session kind
// (the shares Checkin opens it with); the lister walks the ranges of the
// kinds 9 to 13 and lists each slot a live session holds.
#include "tools/pskvl/pskvl.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/usr.h"
#include "comm/xport.h"
#include "runtime/err.h"
#include "runtime/mem.h"
#include "runtime/mes.h"
#include "runtime/path.h"
#include "tools/common/adm.h"

const pskvl_opt pskvl_cols[12] = {{'p', 2},    {'a', 8},     {'f', 16},    {'o', 32},
                                  {'h', 64},   {'n', 128},   {'g', 256},   {'m', 512},
                                  {'x', 1024}, {'i', 2048},  {'t', 4096},  {'z', 8192}};

namespace {

constexpr int KIND_FIRST = 9, KIND_LAST = 13;
constexpr int BIT_FOLDER = 16, BIT_USER = 256, BIT_PROCS = 1024;

int usage(const char *prog, int status)
{
    std::printf("Usage :\r\n");
    std::printf("%s [-afghimopx?][ -l fichier langue]\r\n", prog);
    std::printf("[-u User_Z9 ] [-b Dossier]\r\n");
    const char *lines[] = {"a -> Adresse du client. ", "f -> Dossier utilise.", "g -> User Z9 (GUSER).",
                           "h -> Jour et heure de connexion.", "i -> Id korval.", "m -> Numero de module.",
                           "n -> Login utilise.", "o -> Fonction en cours d'execution.", "t -> Type de session.",
                           "p -> No de port utilise.", "x -> Processus.", "z -> Temp cpu du processus korval",
                           "? -> Affiche l'Usage."};
    for (const char *l : lines)
        std::printf("%s\r\n", l);
    std::fflush(stdout);
    return status;
}

// The range of registry 1 a session kind uses: kinds above 8 count modulo
// 8, and kind 4 shares the range of kind 1.
int range_of(int kind)
{
    int k = kind > 8 ? kind % 8 : kind;
    return k == 4 ? 1 : k;
}

// Writes the lines of the session in slot s; 1 when it was listed.
int list_slot(int s, int bits)
{
    char line[USR_LINE];
    int r = getEnreg(1, s, bits, line);
    if (r < 0)
        return r;
    if (!line[0])
        return 0; // a session the filters leave out
    std::fputs(line, stdout);
    while (r == 1) {
        if ((r = getEnreg(1, s, bits, line)) < 0)
            return r;
        std::fputs(line, stdout);
    }
    return 1;
}

// Lists the live sessions of one kind's range; adds them to *count.
int list_kind(const path_desc *reg, int kind, int bits, int *count)
{
    usrkind(0, kind);
    int r = iniusr(reg, usr_instcounts, USR_TOTAL, 1);
    if (r < 0)
        return r;
    int n = usrslots(1);
    for (int i = 0; r >= 0 && i < n; i++) {
        int id = usrisc(1, i);
        if (id < 0) {
            r = id;
            break;
        }
        if (id == 0)
            continue;
        int listed = list_slot(id % USR_TOTAL, bits);
        if (listed < 0)
            r = listed;
        else
            *count += listed;
    }
    usrclose(1);
    return r < 0 ? r : 0;
}

} // namespace

int pskvl_main(int argc, char **argv)
{
    const char *prog = argc > 0 ? argv[0] : "pskvl";
    // 1. Memory and the record's layout.
    Ini_malloc(128, 3);
    usrlayini();
    // 2. Options.
    int bits = PSKVL_DEFAULT;
    const char *lang = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "afghimnoptxz?b:u:s:l:")) != -1) {
        bool col = false;
        for (const pskvl_opt &o : pskvl_cols)
            if (o.letter == c) {
                bits |= o.bit;
                col = true;
            }
        if (col)
            continue;
        switch (c) {
        case 'b':
            usrfilt(BIT_FOLDER, optarg, -1);
            bits |= BIT_FOLDER;
            break;
        case 'u':
            usrfilt(BIT_USER, optarg, -1);
            bits |= BIT_USER;
            break;
        case 's': setsrv(optarg); break;
        case 'l': lang = optarg; break;
        default: return usage(prog, 0);
        }
    }
    if (optind < argc)
        return usage(prog, 255);
    // 3. Without KVLDIR, the installation is where the program lies.
    if (!std::getenv("KVLDIR")) {
        char path[256];
        pathsearch(path, "pskvl");
        if (char *slash = std::strrchr(path, '/')) {
            *slash = 0;
            static char env[300];
            std::snprintf(env, sizeof env, "KVLDIR=%s", path[0] ? path : "/");
            putenv(env);
        }
    }
    // 4. The installation's services.
    int r = adm_start(lang, 5);
    if (r < 0)
        adm_fail(r, lang);
    // 5. The heading.
    char line[USR_LINE];
    usrhead(bits, 0, line);
    std::fputs(line, stdout);
    usrhead(bits, 1, line);
    std::fputs(line, stdout);
    // 6. The sessions, kind by kind; a range two kinds share is listed once.
    char file[300];
    std::snprintf(file, sizeof file, "%s/.users", vol_tab.root);
    path_desc reg;
    if (!path_parse(&reg, file))
        adm_fail(-errlast(), lang);
    int count = 0;
    bool seen[USR_KINDS + 1] = {};
    for (int kind = KIND_FIRST; kind <= KIND_LAST; kind++) {
        int range = range_of(kind);
        if (range >= 1 && range <= USR_KINDS) {
            if (seen[range])
                continue;
            seen[range] = true;
        }
        if ((r = list_kind(&reg, kind, bits, &count)) < 0)
            adm_fail(r, lang);
    }
    // 7. The count.
    const char *what = getmes_buf(0, 6, 12);
    std::printf("%d %s\n", count, what ? what : "");
    std::fflush(stdout);
    return 0;
}
