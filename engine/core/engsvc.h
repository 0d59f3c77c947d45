// The services the engine core calls in the layers above it (data access
// and the user interface).  The core never includes their headers: the
// engine's main fills these hooks with their operations (engsvc_setdata,
// engsvc_setui, each returning the previous set).  Until then every hook
// has the least behaviour: no transaction is ever open, nothing is open at
// any level, boxes write their text on standard error and answer with
// their default button, the client never asks for an interrupt.
#pragma once
#include <cstdint>

struct prg_obj;

struct eng_datasvc {
    int (*db_intrans)(); // 1 when a transaction is open
    int (*tr_commit)(int flag);
    int (*tr_rollbk)(int flag);
    int (*db_rollback)();
    int (*tab_release)(int table, int mode, int level, int kind);
    int (*srv_endcall)();
    int (*rmt_closeall)();
    int (*dbv_init)();
    int (*fsrint)();
    int (*com_init)();
    int (*lan_cacheini)(int n);
    void (*db_settrc)(int on);
    char *(*db_origin)();                           // the 256-byte origin text buffer, or null
    int (*key_byname)(int table, const char *name); // key number or -error
};

struct eng_uisvc {
    int (*cli_start)(const char *appl, int mode, const char *chan, int lang_unused);
    int (*cli_varinit)();
    int (*cli_poll)();
    int (*cli_msgbox)(int kind, const char *title, const char *text, int deflt, int option);
    int (*err_boxn)(int n);
    int (*err_box)(const char *text);
    int (*cli_exit)(int code);
    int (*cli_endmsg)(const char *text);
    int (*wait_job)(int value, void (*fn)(int));
    int (*msk_init)();
    int (*msk_release)(int slot, int freeflag, int level);
    int (*win_close)(int zero, int level, int window);
    int (*calc_init)();
    int (*lp_close)(int status);
    int (*vbcall)(prg_obj *p, int n); // the Vbcall handler of a call
};

const eng_datasvc &engsvc_data();
const eng_uisvc &engsvc_ui();
// Replace the sets; a null member keeps the least behaviour.
eng_datasvc engsvc_setdata(const eng_datasvc &s);
eng_uisvc engsvc_setui(const eng_uisvc &s);
