select CODE_0, NAM_0, QTY_0 from "GOLDEN.ITEM" order by 1;
