Create table ITEM (CODE_0 number(10), PRICE_0 number(12,2), RATE_0 number(15,10), BIG_0 number(30,10))
