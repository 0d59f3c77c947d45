// Callws: screen masks sent to a web-service server (program kind 11) and
// the third mask's values read back (see callws.cpp).
#pragma once

// Registers Callws in the instruction table.
void callws_register();
