#include "runtime/lf.h"
