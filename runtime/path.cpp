#include "runtime/path.h"
