// SQL instructions.
#include "engine/data/sqlins.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/err.h"
#include "runtime/path.h"

namespace {

// Driver kind of a spec character, -1 for none.
int spec_kind(char k)
{
    switch (k) {
    case '3':
    case 'O':
    case 'o': return 2;
    case '5':
    case 'S':
    case 's': return 4;
    case '6':
    case 'D':
    case 'd': return 5;
    default: return -1;
    }
}

} // namespace

int sql_server(const char *text, sql_target *t)
{
    const char *colon = std::strrchr(text, ':');
    const char *k = colon ? colon + 1 : text;
    int kind = k[0] && !k[1] ? spec_kind(k[0]) : -1;
    size_t hostlen = colon ? size_t(colon - text) : 0;
    if (kind < 0 || hostlen >= sizeof t->host)
        return seterr(E_FORMAT, text);
    t->kind = kind;
    if (hostlen) {
        std::snprintf(t->host, sizeof t->host, "%.*s", int(hostlen), text);
    } else {
        const char *hsd = std::getenv("KVLHSD");
        std::snprintf(t->host, sizeof t->host, "%s", hsd ? hsd : folder_tab[0].host);
    }
    return 0;
}
