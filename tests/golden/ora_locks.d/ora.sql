Create table LCK (LCKSYM_0 varchar2(20), LCKIND_0 number(10), LCKPID_0 number(10), LCKFLG_0 number(10), LCKDAT_0 date, LCKTIM_0 number(10))
Create unique index LCK_SYM on LCK (LCKSYM_0, LCKIND_0)
Create index LCK_PID on LCK (LCKPID_0, LCKFLG_0)
