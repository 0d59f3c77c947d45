Create table ITEM (CODE_0 number(10), NAM_0 varchar2(10), QTY_0 number(10))
Create unique index ITEM_KCOD on ITEM (CODE_0)
Create table HIST (CODE_0 number(10))
