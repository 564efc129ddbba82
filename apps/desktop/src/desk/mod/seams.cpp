#include "desk/mod/seams.h"
