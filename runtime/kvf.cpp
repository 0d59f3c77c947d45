#include "runtime/kvf.h"
