// The hook sets of the layers above the engine core.
//
// Both sets start filled with the least behaviour (nothing open, no
// transaction, boxes on standard error), so the core and its tests run
// without the layers; the engine's main replaces them whole
// (engsvc_setdata, engsvc_setui), each call returning the previous set.
#include "engine/core/engsvc.h"

#include <cstring>

#include "runtime/err.h"
#include "runtime/mes.h"

namespace {

int zero0() { return 0; }
int zero1(int) { return 0; }
int zero4(int, int, int, int) { return 0; }
int zero3(int, int, int) { return 0; }
void none1(int) {}
char *no_origin() { return nullptr; }
int no_rollback() { return seterr(48, "db_rollback"); }
int start_ok(const char *, int, const char *, int) { return 0; }
int no_key(int, const char *) { return seterr(E_NOTFOUND, "key_byname"); }

int box_text(const char *text)
{
    fdputs(2, text);
    fdputs(2, "\n");
    return 0;
}

int boxn(int n)
{
    char buf[256];
    if (n != errlast() && n > 0) {
        const char *m = getmes_buf(0, 13, n);
        box_text(m ? m : "");
        return 0;
    }
    return box_text(errtext(buf));
}

int msgbox(int, const char *, const char *text, int deflt, int)
{
    box_text(text);
    return deflt;
}

int job(int, void (*)(int)) { return 0; }
int novb(prg_obj *, int) { return seterr(E_NOTSUP, "Vbcall"); }

const eng_datasvc least_data{zero0, zero1, zero1, no_rollback, zero4, zero0,     zero0,
                             zero0, zero0, zero0, zero1,       none1, no_origin, no_key};
const eng_uisvc least_ui{start_ok, zero0, zero0, msgbox, boxn,  box_text, zero1, box_text,
                         job,      zero0, zero3, zero3,  zero0, zero1,    novb};

eng_datasvc D = least_data;
eng_uisvc U = least_ui;

template <typename S> void fill(S &dst, const S &src, const S &least)
{
    // Member by member: a null member keeps the least behaviour.
    constexpr size_t n = sizeof(S) / sizeof(void (*)());
    static_assert(sizeof(S) == n * sizeof(void (*)()));
    auto *d = reinterpret_cast<void (**)()>(&dst);
    auto *s = reinterpret_cast<void (*const *)()>(&src);
    auto *l = reinterpret_cast<void (*const *)()>(&least);
    for (size_t i = 0; i < n; i++)
        d[i] = s[i] ? s[i] : l[i];
}

} // namespace

const eng_datasvc &engsvc_data() { return D; }
const eng_uisvc &engsvc_ui() { return U; }

eng_datasvc engsvc_setdata(const eng_datasvc &s)
{
    eng_datasvc old = D;
    fill(D, s, least_data);
    return old;
}

eng_uisvc engsvc_setui(const eng_uisvc &s)
{
    eng_uisvc old = U;
    fill(U, s, least_ui);
    return old;
}
