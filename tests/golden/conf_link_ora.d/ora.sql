Create table ITEM (CODE_0 number(10), NAM_0 varchar2(10), QTY_0 number(10))
Create unique index ITEM_KCOD on ITEM (CODE_0)
Create table PRC (CODE_0 number(10), PRICE_0 number(10))
Create unique index PRC_KP on PRC (CODE_0)
