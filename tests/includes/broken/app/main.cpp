#include "low/up.h"
#include <sys/socket.h>
