// The old-client operations (see cli.h) and the field colour request.
#include <cstring>

#include "comm/chan.h"
#include "engine/ui/cli.h"
#include "lang/kw.h"
#include "lang/sysv.h"
#include "lang/var.h"
#include "runtime/err.h"

namespace {

// Builds the requests of the old screen protocol and offers them through two tables with the same
// members, one that sends and one whose functions only return 0. Callers go through cli_old, which
// picks the table by the client's level, so they need no level test of their own. Each sender
// starts its request with head, appends the arguments in wire order and passes it to send. Most
// return once the request is sent; posreq, and the operations that end in it, also wait for the
// client's one-byte answer. cli_fldcol stands apart and sends only to levels 2 and up.
int send(cli_req *q, int handle = 0) { return cli_send(q, handle); }

// Begins the request, so it has to come before any argument. A negative sub leaves the sub-code
// byte out, for operations that have none.
void head(cli_req *q, int code, int sub)
{
    req_begin(q, RC_SCREEN, code);
    if (sub >= 0)
        req_b(q, sub);
}

int fldflag(int32_t number, int x, int y, int flag)
{
    cli_req q;
    head(&q, 1, 26);
    req_l(&q, number);
    req_w(&q, x);
    req_w(&q, y);
    req_b(&q, flag);
    return send(&q);
}

int textdef(int32_t number, int x, int y, const char16_t *text)
{
    cli_req q;
    head(&q, 1, 81);
    req_l(&q, number);
    req_w(&q, x);
    req_w(&q, y);
    req_ws(&q, text);
    req_b(&q, 0);
    req_b(&q, 0);
    // Goes out with the current window as its handle, as does the short form of listdef; most of
    // the other operations use handle 0.
    return send(&q, cli_window());
}

int fmtdef(int32_t number, int sub, const uint8_t *args, int n)
{
    // Accepts 23, 24, 25 and 29 to 32, the codes fld_fmtdef produces plus 24 for menu entries. The
    // test comes before the request is begun, so nothing is sent for another code.
    if (sub != 23 && sub != 24 && sub != 25 && (sub < 29 || sub > 32))
        return seterr(E_BADARG, "fmtdef");
    cli_req q;
    head(&q, 1, sub);
    req_l(&q, number);
    req_raw(&q, args, n);
    return send(&q);
}

// Has two layouts: with a second text, code 12 is followed by the value and that text; without
// one, code 16 is followed by a width taken from the first text, and value is ignored.
int listdef(int32_t number, const char16_t *text, const char16_t *second, int value)
{
    cli_req q;
    head(&q, 1, 20);
    req_l(&q, number);
    req_ws(&q, text);
    req_b(&q, 0);
    if (second) {
        req_b(&q, 12);
        req_w(&q, value);
        req_s(&q, "");
        req_ws(&q, second);
        return send(&q);
    }
    int len = 0;
    while (text && text[len])
        len++;
    req_b(&q, 16);
    // Four units per character: a text of 5 characters gives 20, and a null text gives 0.
    req_w(&q, 4 * len);
    req_b(&q, 0);
    return send(&q, cli_window());
}

int textfld(int32_t number, int x, int y, int value, const char16_t *text)
{
    cli_req q;
    head(&q, 1, 21);
    req_l(&q, number);
    req_w(&q, x);
    req_w(&q, y);
    req_b(&q, 7);
    req_b(&q, 3);
    for (int i = 0; i < 3; i++)
        req_b(&q, 0);
    req_b(&q, 1);
    req_b(&q, value);
    req_b(&q, 1);
    req_ws(&q, text);
    return send(&q);
}

int flddef(int32_t number, int32_t box, int b1, int w, int b2, const char16_t *text)
{
    cli_req q;
    head(&q, 1, 22);
    req_l(&q, number);
    req_l(&q, box);
    req_b(&q, b1);
    req_w(&q, w);
    req_b(&q, b2);
    req_ws(&q, text);
    return send(&q);
}

int fldremove(int32_t number, int x, int y)
{
    cli_req q;
    head(&q, 1, 27);
    req_l(&q, number);
    req_w(&q, x);
    req_w(&q, y);
    req_b(&q, 0);
    return send(&q);
}

int blktitle(const char *ref, const char16_t *title)
{
    cli_req q;
    head(&q, 4, -1);
    req_s(&q, ref);
    req_ws(&q, title);
    return send(&q);
}

int elemtext(const char *ref, bool indexed, int which, const char16_t *text)
{
    cli_req q;
    // Forms the operation code from the two choices: 72 plain, 73 with which set, 74 indexed, 75
    // for both.
    head(&q, 72 + (which ? 1 : 0) + (indexed ? 2 : 0), -1);
    req_s(&q, ref);
    req_ws(&q, text);
    return send(&q);
}

// Sends one request per value and stops at the first failure, so values before it have already
// gone out. With n at 0 nothing is sent.
int listvals(const char *ref, const int *values, int n)
{
    for (int i = 0; i < n; i++) {
        cli_req q;
        head(&q, 3, -1);
        req_s(&q, ref);
        req_b(&q, 1);
        // Values travel with 1024 added, so 5 is sent as 1029.
        req_w(&q, values[i] + 1024);
        int r = send(&q);
        if (r < 0)
            return r;
    }
    return 0;
}

// Attaches an object to a box or window and returns the client's answer, 0 to 255, or a negative
// error.
int posreq(int32_t box, int32_t object, int x, int y)
{
    cli_req q;
    head(&q, 2, -1);
    req_l(&q, box);
    req_l(&q, object);
    req_w(&q, x);
    req_w(&q, y);
    int r = send(&q);
    uint8_t st = 0;
    // The answer is read only after a successful send; otherwise there would be none to wait for.
    if (r >= 0)
        r = com_rcvst(cli_channel(), &st);
    return r < 0 ? r : st;
}

int listreq(int32_t number, int x, int y, int flag, int32_t box)
{
    cli_req q;
    head(&q, 1, 37);
    req_l(&q, number);
    req_w(&q, x);
    req_w(&q, y);
    req_b(&q, flag);
    int r = send(&q);
    // The object must be defined before it is attached, and the result is the client's code from
    // posreq, not just 0. textreq works the same way.
    return r < 0 ? r : posreq(box, number, x, y);
}

int geometry(int window, int sub, int flag, int x, int y, int w, int h)
{
    cli_req q;
    head(&q, 1, sub);
    req_w(&q, x);
    req_w(&q, y);
    req_w(&q, w);
    req_w(&q, h);
    req_b(&q, flag);
    req_w(&q, 0);
    return send(&q, window);
}

int textreq(int32_t number, const char16_t *text, int32_t box, int x, int y)
{
    cli_req q;
    head(&q, 1, 28);
    req_l(&q, number);
    req_ws(&q, text);
    req_s(&q, "");
    int r = send(&q);
    return r < 0 ? r : posreq(box, number, x, y);
}

int objtitle(const fld_ref &ref, const char16_t *title)
{
    cli_req q;
    head(&q, 50, -1);
    req_ref(&q, cli_level(), ref);
    req_ws(&q, title);
    return send(&q);
}

// Later clients: nothing is sent.
int n_fldflag(int32_t, int, int, int) { return 0; }
int n_textdef(int32_t, int, int, const char16_t *) { return 0; }
int n_fmtdef(int32_t, int, const uint8_t *, int) { return 0; }
int n_listdef(int32_t, const char16_t *, const char16_t *, int) { return 0; }
int n_textfld(int32_t, int, int, int, const char16_t *) { return 0; }
int n_flddef(int32_t, int32_t, int, int, int, const char16_t *) { return 0; }
int n_fldremove(int32_t, int, int) { return 0; }
int n_blktitle(const char *, const char16_t *) { return 0; }
int n_elemtext(const char *, bool, int, const char16_t *) { return 0; }
int n_listvals(const char *, const int *, int) { return 0; }
int n_listreq(int32_t, int, int, int, int32_t) { return 0; }
int n_geometry(int, int, int, int, int, int, int) { return 0; }
// The 0 stands for "no code": attach then adds nothing to the name, and msk_towin uses '#'.
int n_posreq(int32_t, int32_t, int, int) { return 0; }
int n_textreq(int32_t, const char16_t *, int32_t, int, int) { return 0; }
int n_objtitle(const fld_ref &, const char16_t *) { return 0; }

// The functions are matched to the members of cli_oldops by position alone, so a new operation
// must take the same place here, in NONE and in the struct.
const cli_oldops OLD{fldflag, textdef, fmtdef,   listdef, textfld, flddef, fldremove, blktitle,
                     elemtext, listvals, listreq, geometry, posreq, textreq, objtitle};
const cli_oldops NONE{n_fldflag,  n_textdef,  n_fmtdef,   n_listdef, n_textfld, n_flddef,  n_fldremove, n_blktitle,
                      n_elemtext, n_listvals, n_listreq, n_geometry, n_posreq, n_textreq, n_objtitle};

} // namespace

const cli_oldops &cli_oldfor(int level) { return level <= 1 ? OLD : NONE; }
// The level is looked up at each call, so a caller gets the table for the client being served at
// that moment.
const cli_oldops &cli_old() { return cli_oldfor(cli_level()); }

// Sends the field's colour from a system variable, 0 when the variable is missing, unreadable or
// not an integer. Levels below 2 get no request and the result is 0.
int cli_fldcol(const fld_ref &ref)
{
    if (cli_level() < 2)
        return 0;
    int16_t colour = 0;
    if (var_desc *d = varneed(sysv_class(), kwcode(KW_SYSV, SV_PCOLOR))) {
        val_rec v{};
        if (varget(d, nullptr, 0, &v) >= 0 && v.kind == K_INT)
            colour = static_cast<int16_t>(v.integer);
    } else {
        // A missing variable is not a failure here; its error is cleared and colour 0 is sent.
        clrerr();
    }
    cli_req q;
    req_begin(&q, RC_CONTROL, 67);
    req_ref(&q, cli_level(), ref);
    req_b(&q, colour);
    return cli_send(&q, cli_window());
}
