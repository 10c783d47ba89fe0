#include "lib/io/port.h"
#include "../../high/a.h"
#include <high/b.h>
