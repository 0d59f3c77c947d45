Create table ITEM (CODE_0 number(10), PRICE_0 number, RATE_0 number)
